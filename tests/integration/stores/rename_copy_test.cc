// The "rename", "upload-attrs" and "copy" operations of the built program on both stores, checked
// with the independent client: the object and its metadata object moved and the renamed file
// stamped; the new-path rule for files, directory objects, bucket prefixes and repeated names;
// -pmode 11 taking the metadata from the renamed file; upload-attrs rewriting the metadata and
// the metadata object; copies of names that need escaping, which keep data and metadata but not
// the metadata object; failures with their statuses. What only one store does is in
// rename_copy_s3_test.cc (multipart copies, segmented renames, replace, -pmode 11 with the old
// file back) and azure_copy_wait_test.cc (the copy wait).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/stores/store_ops_fixture.h"

namespace bf::itest {
namespace {

class RenameCopy : public StoreParamTest {
 protected:
  std::string tag() const override { return "rnc"; }

  // A nodeforge stand-in that fails every run, for the stamp after a rename.
  std::string failingHelpers() {
    const std::string bad = dir_.path() + "/bad-helpers";
    dir_.write("bad-helpers/nodeforge", "#!/bin/sh\nexit 7\n");
    EXPECT_EQ(::chmod((bad + "/nodeforge").c_str(), 0755), 0);
    return bad;
  }
};

// ---- rename -------------------------------------------------------------------------------

TEST_P(RenameCopy, RenameMovesObjectAndMetadataObjectAndStampsTheNewPath) {
  put("dir/a", "payload", {"zel-xattr=yes", "zel-uid=12"});
  put(".zel/dir/a", "big buffer");
  // The cache has already renamed the file.
  const std::string newPath = dir_.write("cache/dir/b", "payload");
  RunOutput r = run("rename", "dir/a", dir_.file("cache/dir/a"), {"-to", "dir/b", "-setetag"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(names(), (std::vector<std::string>{".zel/dir/b", "dir/b"}));
  EXPECT_EQ(body("dir/b"), "payload");
  EXPECT_EQ(body(".zel/dir/b"), "big buffer");
  auto p = props("dir/b");
  ASSERT_TRUE(p);
  EXPECT_EQ(metaValue(*p, "zel-uid"), "12");  // carried over without -pmode 11
  EXPECT_EQ(stampedEtag(newPath), p->str("etag"));
}

// None of these objects has a metadata object: its absence is no error.
TEST_P(RenameCopy, RenameNewPathRule) {
  struct Case {
    const char* name;
    std::string from, to, path;
    std::vector<std::string> extra;
    std::string wantFromKey, wantToKey;
    std::string wantNewPath;  // under the scratch directory
    std::string wantStamped;  // the helper's stamp arguments, as logged: "-P" dir "-K" name
  } cases[] = {
      {"file",
       "f/a",
       "f/b",
       "cache/f/a",
       {},
       "f/a",
       "f/b",
       "cache/f/b",
       "\"-P\" \"" + dir_.file("cache/f") + "\" \"-K\" \"b\""},
      {"directory object: a slash is appended first, the directory itself is stamped",
       "dir/",
       "other/",
       "cache/dir",
       {},
       "dir/",
       "other/",
       "cache/other/",
       "\"-P\" \"" + dir_.file("cache") + "\" \"-K\" \"other\""},
      {"bucket prefix: the path holds the names without it",
       "d/a",
       "d/c",
       "cache/d/a",
       {"-bprefix", "pre/"},
       "pre/d/a",
       "pre/d/c",
       "cache/d/c",
       "\"-P\" \"" + dir_.file("cache/d") + "\" \"-K\" \"c\""},
      {"the last occurrence is replaced",
       "x/x",
       "x/y",
       "cache/x/x/x",
       {},
       "x/x",
       "x/y",
       "cache/x/x/y",
       "\"-P\" \"" + dir_.file("cache/x/x") + "\" \"-K\" \"y\""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const bool directory = k.wantFromKey.ends_with("/");
    put(k.wantFromKey, directory ? "directory object" : "data");
    // The file system renamed the entry before the request: it stands at the new path.
    if (directory) {
      ASSERT_TRUE(std::filesystem::create_directories(dir_.file(k.wantNewPath)));
    } else {
      dir_.write(k.wantNewPath, "data");
    }
    std::vector<std::string> extra = {"-to", k.to, "-setetag", "-v", "-vm", "2"};
    extra.insert(extra.end(), k.extra.begin(), k.extra.end());
    RunOutput r = run("rename", k.from, dir_.file(k.path), extra);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(contains(
        r.err, "rename: current path to set etag in rename is " + dir_.file(k.wantNewPath) + "\n"))
        << r.err;
    EXPECT_TRUE(contains(helperText(), k.wantStamped)) << helperText();
    // The old name is gone and the new one there, once.
    const std::vector<std::string> now = names();
    EXPECT_EQ(std::count(now.begin(), now.end(), k.wantFromKey), 0);
    EXPECT_EQ(std::count(now.begin(), now.end(), k.wantToKey), 1);
  }
}

TEST_P(RenameCopy, RenameWithPmode11TakesTheFilesMetadataFromTheNewPath) {
  const std::string value(2000, 'v');  // a buffer above the metadata object threshold
  const std::string newPath = dir_.write("cache/n", "payload");
  ASSERT_EQ(::setxattr(newPath.c_str(), "user.k", value.data(), value.size(), 0), 0);
  ASSERT_EQ(::chown(newPath.c_str(), 321, 654), 0);
  put("o", "payload", {"zel-uid=1"});
  put(".zel/o", "stale buffer");

  RunOutput r = run("rename", "o", dir_.file("cache/o"), {"-to", "n", "-pmode", "11"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(names(), (std::vector<std::string>{".zel/n", "n"}));
  auto p = props("n");
  ASSERT_TRUE(p);
  EXPECT_EQ(metaValue(*p, "zel-uid"), "321");
  EXPECT_EQ(metaValue(*p, "zel-gid"), "654");
  EXPECT_EQ(metaValue(*p, "zel-xattr"), "yes");
  EXPECT_EQ(body(".zel/n"), attrBuffer(newPath));
}

TEST_P(RenameCopy, RenameFailures) {
  put("present", "x");
  struct Case {
    const char* name;
    std::string key;
    std::vector<std::string> extra;
    int wantStatus;
    std::string wantText;
  } cases[] = {
      // S3's rename looks the object up first, Azure's learns of it from the copy that cannot
      // start.
      {"missing source",
       "gone",
       {"-to", "t"},
       136,
       store().az ? "Unable to copy object gone to t"
                  : "rename: Failed to get details for object: gone"},
      {"-pmode 11 without a new path",
       "present",
       {"-to", "t", "-pmode", "11"},
       156,
       "rename: Unable to form the new path"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The path names neither object, so -pmode 11 cannot form the new path.
    std::vector<std::string> extra = k.extra;
    extra.insert(extra.end(), {"-v", "-vm", "2"});  // log lines on standard error
    RunOutput r = run("rename", k.key, dir_.file("elsewhere"), extra);
    EXPECT_EQ(r.status, k.wantStatus) << r.describe();
    EXPECT_TRUE(contains(r.out + r.err, k.wantText)) << r.describe();
  }
  EXPECT_TRUE(exists("present"));
  EXPECT_FALSE(exists("t"));
}

TEST_P(RenameCopy, FailedStampAfterTheRenameDoesNotFailIt) {
  put("s1", "data");
  dir_.write("cache/s2", "data");
  const std::string helpers = failingHelpers();
  RunOutput r = run(objectArgs("rename", "s1", dir_.file("cache/s1"),
                               {"-to", "s2", "-setetag", "-v", "-vm", "2"}),
                    helpers);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "rename: failed to set etag")) << r.err;
  EXPECT_TRUE(exists("s2"));
  EXPECT_FALSE(exists("s1"));
}

// ---- upload-attrs -------------------------------------------------------------------------

TEST_P(RenameCopy, UploadAttrsRewritesMetadataAndTheMetadataObject) {
  struct Case {
    const char* name;
    size_t valueSize;
    bool wantMetadataObject;
  } cases[] = {
      {"now small: the stale metadata object goes", 10, false},
      {"large: the metadata object is rewritten", 2000, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string name = "ua" + std::to_string(k.valueSize);
    const std::string path = dir_.write(name, "file data");
    const std::string value(k.valueSize, 'q');
    ASSERT_EQ(::setxattr(path.c_str(), "user.k", value.data(), value.size(), 0), 0);
    // As long as the file, so that the stamp can go to it; other bytes, so that a body taken
    // from the file shows.
    put(name, "blob data", {"zel-xattr=yes"});
    put(".zel/" + name, "stale buffer");

    RunOutput r = run("upload-attrs", name, path, {"-setetag"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(body(name), "blob data");
    auto p = props(name);
    ASSERT_TRUE(p);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(metaValue(*p, "zel-mode"), std::to_string(st.st_mode));
    EXPECT_EQ(stampedEtag(path), p->str("etag"));
    if (k.wantMetadataObject) {
      EXPECT_EQ(metaValue(*p, "zel-xattr"), "yes");
      EXPECT_EQ(body(".zel/" + name), attrBuffer(path));
    } else {
      EXPECT_FALSE(metaValue(*p, "zel-xattr"));
      EXPECT_EQ(metaValue(*p, "zel-xattr-buf"), attrBuffer(path));
      EXPECT_FALSE(exists(".zel/" + name));
    }
  }
}

// ---- copy ---------------------------------------------------------------------------------

TEST_P(RenameCopy, CopyKeepsDataAndMetadataForNamesThatNeedEscaping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b/c d", "copies/a b/c d"},
      {"x+y", "copies/x+y"},
      {"p%20q", "copies/p%20q"},
      {"dir/sub/file", "copies/dir/sub/file"},
      {" lead+%2F trail ", "copies/ lead+%2F trail "},
      {"a b", "c d"},
      {"p+q", "r+s"},
      {"x%20y", "z%2Bw"},
      {"dir/mixed +%", "dir/copied +%"},
  };
  std::vector<std::string> all;
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(from);
    const std::string data = "data of " + from + patternBytes(3000, 7);
    put(from, data, {"zel-uid=7"});
    RunOutput r = run("copy", from, dir_.file("unused"), {"-to", to});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(body(to) == data) << "copied bytes differ";
    auto p = props(to);
    ASSERT_TRUE(p);
    EXPECT_EQ(metaValue(*p, "zel-uid"), "7");
    all.insert(all.end(), {from, to});
  }
  // Every copy keeps its source, and makes nothing but its target.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(names(), all);
}

TEST_P(RenameCopy, CopyLeavesTheMetadataObjectBehind) {
  put("big-attrs", "data", {"zel-xattr=yes", "colour=blue"});
  put(".zel/big-attrs", "buffer");
  RunOutput r = run("copy", "big-attrs", dir_.file("x"), {"-to", "copied"});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto p = props("copied");
  ASSERT_TRUE(p);
  EXPECT_EQ(metaValue(*p, "zel-xattr"), "yes");
  EXPECT_EQ(metaValue(*p, "colour"), "blue");
  EXPECT_EQ(names(), (std::vector<std::string>{".zel/big-attrs", "big-attrs", "copied"}));
}

TEST_P(RenameCopy, CopyOfAMissingSource) {
  RunOutput r = run("copy", "missing", dir_.file("x"), {"-to", "t", "-vm", "2"});
  EXPECT_EQ(r.status, 136) << r.describe();
  EXPECT_TRUE(contains(r.out + r.err, "Unable to copy object missing to t")) << r.describe();
  EXPECT_FALSE(exists("t"));
}

BF_INSTANTIATE_ON_BOTH_STORES(RenameCopy);

}  // namespace
}  // namespace bf::itest
