// Server-side copy, rename, upload-attrs and replace against the local S3 store, checked with the
// independent client: copy sources with blanks, slashes, "+" and "%"; multipart copies with a
// lowered part size (byte-identical, bounded part requests, aborted on failure with no upload
// left behind); the metadata each copy path gives the target; the new-path rule of rename for
// files, directory objects and bucket prefixes; the metadata object moved or rewritten; the
// segmented cleanup of an earlier target; replace with its deletions and its 0-size case.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "src/connections/request_connection.h"
#include "src/errors/transfer_error.h"
#include "src/ops/s3/copy.h"
#include "src/request/operations.h"
#include "tests/integration/stores/store_config.h"
#include "tests/integration/stores/store_ops_fixture.h"

namespace bf::itest {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
// The smallest part a multipart upload accepts, used as the lowered copy part size.
constexpr int64_t kTestPartSize = 5 * kMiB;

// A copy source known only by its length: the copy is pinned to no version.
ObjectInfo unpinned(int64_t length) {
  ObjectInfo info;
  info.contentLength = length;
  return info;
}

class CopyRename : public S3StoreTest {
 protected:
  std::string tag() const override { return "cpr"; }

  // A request record for calling multiPartCopy in this process.
  config request(int64_t operation) const {
    config c = localStoreConfig(false, bucket_);
    c.partSizeKib = 8192;
    c.operation = operation;
    c.elogInfo->ReqIdStr = "9";
    c.elogInfo->VerboseMode = 1;  // error lines on standard error, no trace lines
    return c;
  }

  // Multipart uploads begun in the bucket and never completed or aborted.
  size_t unfinishedUploads() const {
    auto j = JsonValue::parse(storeClientOk({"s3", "uploads", bucket_}));
    EXPECT_TRUE(j.has_value());
    return j ? j->items().size() : 0;
  }

  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    auto j = JsonValue::parse(storeClientOk({"s3", "ls", bucket_}));
    if (j) {
      for (const auto& item : j->items()) out.push_back(item.str("key"));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// ---- copy ---------------------------------------------------------------------------------

TEST_F(CopyRename, CopyKeysThatNeedEscaping) {
  const char* kKeys[] = {"a b/c d", "x+y", "p%20q", "dir/sub/file", " lead+%2F trail "};
  for (const char* key : kKeys) {
    SCOPED_TRACE(key);
    const std::string data = patternBytes(3000, 7);
    put(key, data);
    const std::string target = std::string("copies/") + key;
    RunOutput r = runBlobferry(
        {"-e", stores().s3Endpoint, "-a", stores().s3AccessKey, "-s", stores().s3SecretKey, "-b",
         bucket_, "-o", key, "-to", target, "-p", dir_.file("unused"), "copy"},
        opts());
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(body(target) == data);
  }
}

TEST_F(CopyRename, CopyLeavesTheMetadataObjectBehind) {
  put("big-attrs", "data", {"zel-xattr=yes", "colour=blue"});
  put(".zel/big-attrs", "buffer");
  RunOutput r = run("copy", "big-attrs", dir_.file("x"), {"-to", "copied"});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto h = props("copied");
  ASSERT_TRUE(h);
  EXPECT_EQ(metaValue(*h, "zel-xattr"), "yes");
  EXPECT_EQ(metaValue(*h, "colour"), "blue");
  EXPECT_EQ(keys(), (std::vector<std::string>{".zel/big-attrs", "big-attrs", "copied"}));
}

TEST_F(CopyRename, CopyFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int wantStatus;
    const char* wantText;
  } cases[] = {
      {"missing source", {"-to", "t"}, 136, "Unable to copy object missing to t"},
      {"segmented mode",
       {"-to", "t", "-mode", "segmented"},
       156,
       "copy is not suppoted in chunky mode!"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra = c.extra;
    extra.insert(extra.end(), {"-vm", "2"});  // log lines on standard error
    RunOutput r = run("copy", "missing", dir_.file("x"), extra);
    EXPECT_EQ(r.status, c.wantStatus) << c.name << ": " << r.describe();
    EXPECT_TRUE(contains(r.out + r.err, c.wantText)) << c.name << ": " << r.describe();
  }
  EXPECT_FALSE(exists("t"));
}

// ---- multiPartCopy ------------------------------------------------------------------------

TEST_F(CopyRename, MultipartCopyIsByteIdenticalWithAtMostNinePartsInFlight) {
  // Eleven parts of the lowered size, the last one of a single byte.
  const std::string data = patternBytes(static_cast<size_t>(10 * kTestPartSize + 1), 3);
  put("src/big", data, {"old=1"});
  config c = request(kOpRename);
  RequestConnection conn;
  ASSERT_EQ(obtainConnection(c, &conn), nullptr);

  std::mutex mu;
  int inFlight = 0, maxInFlight = 0, started = 0;
  CopyTuning tuning;
  tuning.smallPartSize = kTestPartSize;
  tuning.partObserver = [&](bool starting) {
    std::lock_guard<std::mutex> g(mu);
    if (starting) {
      ++started;
      maxInFlight = std::max(maxInFlight, ++inFlight);
    } else {
      --inFlight;
    }
  };
  Err e = multiPartCopy(c, conn, bucket_, "src/big", bucket_,
                        unpinned(static_cast<int64_t>(data.size())), "dst/big", {{"zel-uid", "7"}},
                        tuning);
  ASSERT_EQ(e, nullptr) << errText(e);
  EXPECT_EQ(started, 11);
  EXPECT_LE(maxInFlight, kCopyMaxInFlight);
  EXPECT_TRUE(body("dst/big") == data) << "copied bytes differ";
  auto h = props("dst/big");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->str("etag").ends_with("-11\"")) << h->str("etag");
  // A multipart copy always takes the map it was given.
  EXPECT_EQ(metaValue(*h, "zel-uid"), "7");
  EXPECT_FALSE(metaValue(*h, "old"));
  EXPECT_EQ(unfinishedUploads(), 0u);
}

TEST_F(CopyRename, MetadataOfEachCopyPath) {
  put("empty", "", {"old=1"});
  put("six", std::string(static_cast<size_t>(6 * kMiB), 's'), {"old=1"});
  struct Case {
    const char* name;
    const char* source;
    int64_t length;
    int64_t operation;
    int64_t pMode;
    bool gcs;
    bool wantNewMetadata;
  } cases[] = {
      {"empty object, plain rename keeps the source's", "empty", 0, kOpRename, 0, false, false},
      {"empty object, upload-attrs replaces", "empty", 0, kOpUploadAttrs, 0, false, true},
      {"empty object, upload replaces", "empty", 0, kOpUpload, 0, false, true},
      {"-gcs, rename with -pmode 11 replaces", "six", 6 * kMiB, kOpRename, 11, true, true},
      {"-gcs, plain rename keeps the source's", "six", 6 * kMiB, kOpRename, 0, true, false},
      {"multipart, plain rename takes the map", "six", 6 * kMiB, kOpRename, 0, false, true},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    config c = request(k.operation);
    c.pMode = k.pMode;
    c.gcs = k.gcs;
    RequestConnection conn;
    ASSERT_EQ(obtainConnection(c, &conn), nullptr);
    const std::string target = "t" + std::to_string(n++);
    CopyTuning tuning;
    tuning.smallPartSize = kTestPartSize;
    Err e = multiPartCopy(c, conn, bucket_, k.source, bucket_, unpinned(k.length), target,
                          {{"zel-gid", "5"}}, tuning);
    ASSERT_EQ(e, nullptr) << errText(e);
    auto h = props(target);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->str("contentLength"), std::to_string(k.length));
    EXPECT_EQ(metaValue(*h, "zel-gid").has_value(), k.wantNewMetadata);
    EXPECT_EQ(metaValue(*h, "old").has_value(), !k.wantNewMetadata);
  }
  // The single request also starts a multipart upload; it must not stay behind.
  EXPECT_EQ(unfinishedUploads(), 0u);
}

TEST_F(CopyRename, FailedPartCopyAbortsTheUpload) {
  put("six", std::string(static_cast<size_t>(6 * kMiB), 's'));
  struct Case {
    const char* name;
    const char* source;
    int64_t length;  // as the caller claims it
    int wantStatus;
  } cases[] = {
      // The third part lies beyond the object's end.
      {"length larger than the object", "six", 3 * kTestPartSize, 168},
      {"source missing", "gone", 3 * kTestPartSize, 136},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    config c = request(kOpRename);
    RequestConnection conn;
    ASSERT_EQ(obtainConnection(c, &conn), nullptr);
    CopyTuning tuning;
    tuning.smallPartSize = kTestPartSize;
    Err e =
        multiPartCopy(c, conn, bucket_, k.source, bucket_, unpinned(k.length), "never", {}, tuning);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(contains(errText(e), "multiPartCopy: Error uploading part : ")) << errText(e);
    EXPECT_EQ(exitStatusOf(e), k.wantStatus) << errText(e);
    EXPECT_FALSE(exists("never"));
    EXPECT_EQ(unfinishedUploads(), 0u);
  }
}

// ---- rename -------------------------------------------------------------------------------

TEST_F(CopyRename, RenameFileMovesObjectAndMetadataObjectAndStampsTheNewPath) {
  put("dir/a", "payload", {"zel-xattr=yes", "zel-uid=12"});
  put(".zel/dir/a", "big buffer");
  // The cache has already renamed the file.
  const std::string newPath = dir_.write("cache/dir/b", "payload");
  RunOutput r = run("rename", "dir/a", dir_.file("cache/dir/a"), {"-to", "dir/b", "-setetag"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(keys(), (std::vector<std::string>{".zel/dir/b", "dir/b"}));
  EXPECT_EQ(body("dir/b"), "payload");
  EXPECT_EQ(body(".zel/dir/b"), "big buffer");
  auto h = props("dir/b");
  ASSERT_TRUE(h);
  EXPECT_EQ(metaValue(*h, "zel-uid"), "12");  // carried over without -pmode 11
  EXPECT_EQ(stampedEtag(newPath), h->str("etag"));
}

TEST_F(CopyRename, RenameNewPathRule) {
  struct Case {
    const char* name;
    std::string from, to, path;
    std::vector<std::string> extra;
    std::string wantFromKey, wantToKey;
    std::string wantNewPath;  // under the scratch directory
    std::string wantStamped;  // the helper's stamp arguments, as logged: "-P" dir "-K" name
  } cases[] = {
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
    ::unlink(helperLog().c_str());
    RunOutput r = run("rename", k.from, dir_.file(k.path), extra);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(contains(
        r.err, "rename: current path to set etag in rename is " + dir_.file(k.wantNewPath) + "\n"))
        << r.err;
    const std::string helperRuns = readFile(helperLog());
    EXPECT_TRUE(contains(helperRuns, k.wantStamped)) << helperRuns;
    const std::vector<std::string> now = keys();
    EXPECT_EQ(std::count(now.begin(), now.end(), k.wantFromKey), 0);
    EXPECT_EQ(std::count(now.begin(), now.end(), k.wantToKey), 1);
  }
}

TEST_F(CopyRename, RenameWithPmode11TakesTheFilesMetadataFromTheNewPath) {
  const std::string value(2000, 'v');  // a buffer above the metadata object threshold
  const std::string newPath = dir_.write("cache/n", "payload");
  ASSERT_EQ(::setxattr(newPath.c_str(), "user.k", value.data(), value.size(), 0), 0);
  ASSERT_EQ(::chown(newPath.c_str(), 321, 654), 0);
  put("o", "payload", {"zel-uid=1"});
  put(".zel/o", "stale buffer");

  RunOutput r = run("rename", "o", dir_.file("cache/o"), {"-to", "n", "-pmode", "11"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(keys(), (std::vector<std::string>{".zel/n", "n"}));
  auto h = props("n");
  ASSERT_TRUE(h);
  EXPECT_EQ(metaValue(*h, "zel-uid"), "321");
  EXPECT_EQ(metaValue(*h, "zel-gid"), "654");
  EXPECT_EQ(metaValue(*h, "zel-xattr"), "yes");
  EXPECT_EQ(body(".zel/n"), attrBuffer(newPath));
}

TEST_F(CopyRename, RenameWithPmode11KeepsTheOldObjectWhenTheOldFileIsBack) {
  dir_.write("cache/n", "new");
  dir_.write("cache/o", "recreated");
  put("o", "old data");
  RunOutput r = run("rename", "o", dir_.file("cache/o"), {"-to", "n", "-pmode", "11"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(body("o"), "old data");
  EXPECT_EQ(body("n"), "old data");
}

// With an attribute buffer large enough for a metadata object, the rename that ends early
// (old file back) still leaves the new object with its own metadata object, and the old
// object's metadata object untouched.
TEST_F(CopyRename, RenameWithPmode11AndTheOldFileBackKeepsTheNewMetadataObject) {
  const std::string value(2000, 'v');
  const std::string newPath = dir_.write("cache/n", "new");
  ASSERT_EQ(::setxattr(newPath.c_str(), "user.k", value.data(), value.size(), 0), 0);
  dir_.write("cache/o", "recreated");
  put("o", "old data");
  put(".zel/o", "the old object's buffer");
  RunOutput r = run("rename", "o", dir_.file("cache/o"), {"-to", "n", "-pmode", "11"});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto h = props("n");
  ASSERT_TRUE(h);
  EXPECT_EQ(metaValue(*h, "zel-xattr"), "yes");
  ASSERT_TRUE(exists(".zel/n")) << "the new object names a metadata object it does not have";
  EXPECT_EQ(body(".zel/n"), attrBuffer(newPath));
  EXPECT_EQ(body(".zel/o"), "the old object's buffer");
}

TEST_F(CopyRename, RenameFailures) {
  put("present", "x");
  struct Case {
    const char* name;
    std::string key;
    std::vector<std::string> extra;
    int wantStatus;
    std::string wantText;
  } cases[] = {
      {"missing source",
       "gone",
       {"-to", "t"},
       136,
       "rename: Failed to get details for object: gone"},
      {"-pmode 11 without a new path",
       "present",
       {"-to", "t", "-pmode", "11"},
       156,
       "rename: Unable to form the new path"},
  };
  for (const auto& k : cases) {
    // The path names neither object, so -pmode 11 cannot form the new path.
    std::vector<std::string> extra = k.extra;
    extra.insert(extra.end(), {"-vm", "2"});  // log lines on standard error
    RunOutput r = run("rename", k.key, dir_.file("elsewhere"), extra);
    EXPECT_EQ(r.status, k.wantStatus) << k.name << ": " << r.describe();
    EXPECT_TRUE(contains(r.out + r.err, k.wantText)) << k.name << ": " << r.describe();
  }
  EXPECT_TRUE(exists("present"));
  EXPECT_FALSE(exists("t"));
}

TEST_F(CopyRename, SegmentedRenameRemovesTheEarlierTargetsBlocks) {
  put("0-dir/a", "first block", {"zel-size=30", "zel-blockuid=NEW"});
  // An earlier file under the new name: 20 MiB in 8 MiB blocks, so blocks 1 and 2 exist.
  put("0-dir/b", "old first block", {"zel-size=20971520", "zel-blockuid=OLD"});
  for (const char* k : {"1-OLD", "2-OLD", "3-OLD", "1-NEW"}) put(k, "block");
  RunOutput r = run("rename", "dir/a", dir_.file("cache/dir/a"),
                    {"-to", "dir/b", "-mode", "segmented", "-blocksize-kib", "8192"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(keys(), (std::vector<std::string>{"0-dir/b", "1-NEW", "3-OLD"}));
  EXPECT_EQ(body("0-dir/b"), "first block");
}

// A recorded size near 2^63 does not make the cleanup run on for ever: it stops at the first
// block that does not exist.
TEST_F(CopyRename, SegmentedRenameCleanupEndsAtTheLastExistingBlock) {
  put("0-dir/a", "first block", {"zel-size=30", "zel-blockuid=NEW"});
  put("0-dir/b", "old first block", {"zel-size=9223372036854775807", "zel-blockuid=BIG"});
  for (const char* k : {"1-BIG", "2-BIG"}) put(k, "block");
  RunOutput r =
      run("rename", "dir/a", dir_.file("cache/dir/a"),
          {"-to", "dir/b", "-mode", "segmented", "-blocksize-kib", "8192", "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(keys(), (std::vector<std::string>{"0-dir/b"}));
  EXPECT_TRUE(contains(r.err, "rename (chunky): block 3 not found")) << r.err;
  EXPECT_FALSE(contains(r.err, "rename (chunky): block 4;")) << r.err;
}

// A rename tried again after its copy went through (its delete failed) finds its own copy under
// the new name: the blocks that copy names are the source's, and they stay.
TEST_F(CopyRename, SegmentedRenameTriedAgainKeepsTheSourcesBlocks) {
  for (const char* k : {"0-dir/a", "0-dir/b"}) {
    put(k, "first block", {"zel-size=20971520", "zel-blockuid=SAME"});
  }
  for (const char* k : {"1-SAME", "2-SAME"}) put(k, "block");
  RunOutput r = run("rename", "dir/a", dir_.file("cache/dir/a"),
                    {"-to", "dir/b", "-mode", "segmented", "-blocksize-kib", "8192"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(keys(), (std::vector<std::string>{"0-dir/b", "1-SAME", "2-SAME"}));
}

// ---- upload-attrs -------------------------------------------------------------------------

TEST_F(CopyRename, UploadAttrsRewritesMetadataAndTheMetadataObject) {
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
    const std::string key = "ua" + std::to_string(k.valueSize);
    const std::string path = dir_.write(key, "file data");
    const std::string value(k.valueSize, 'q');
    ASSERT_EQ(::setxattr(path.c_str(), "user.k", value.data(), value.size(), 0), 0);
    put(key, "object data", {"zel-xattr=yes"});
    put(".zel/" + key, "stale buffer");

    RunOutput r = run("upload-attrs", key, path);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(body(key), "object data");
    auto h = props(key);
    ASSERT_TRUE(h);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(metaValue(*h, "zel-mode"), std::to_string(st.st_mode));
    if (k.wantMetadataObject) {
      EXPECT_EQ(metaValue(*h, "zel-xattr"), "yes");
      EXPECT_EQ(body(".zel/" + key), attrBuffer(path));
    } else {
      EXPECT_FALSE(metaValue(*h, "zel-xattr"));
      EXPECT_EQ(metaValue(*h, "zel-xattr-buf"), attrBuffer(path));
      EXPECT_FALSE(exists(".zel/" + key));
    }
  }
}

// ---- replace ------------------------------------------------------------------------------

TEST_F(CopyRename, ReplaceCopiesAndDeletesTheSourcesSiblings) {
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> wantKeys;
  } cases[] = {
      {"target elsewhere", "b/x", {"a/sub/z", "b/x", "other/w"}},
      {"target among the deleted names is kept", "a/t", {"a/sub/z", "a/t", "other/w"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (const char* key : {"a/x", "a/y", "a/sub/z", "other/w"}) put(key, key, {"old=1"});
    const std::string path = dir_.write("r", "file");
    ASSERT_EQ(::chown(path.c_str(), 77, 88), 0);
    RunOutput r = run("replace", "a/x", path, {"-to", k.target, "-file-size", "4"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(keys(), k.wantKeys);
    EXPECT_EQ(body(k.target), "a/x");
    auto h = props(k.target);
    ASSERT_TRUE(h);
    EXPECT_EQ(metaValue(*h, "zel-uid"), "77");
    EXPECT_FALSE(metaValue(*h, "old"));
    storeClientOk({"s3", "rb", bucket_, "--force"});
    storeClientOk({"s3", "mb", bucket_});
  }
}

TEST_F(CopyRename, ReplaceZeroSizeCases) {
  const std::string path = dir_.write("r", "");
  struct Case {
    const char* name;
    bool sourcePresent;
    const char* fileSize;
    int wantStatus;
    std::vector<std::string> wantKeys;
  } cases[] = {
      {"empty source object: one CopyObject with the fresh metadata",
       true,
       "0",
       0,
       {"a/sub/z", "t"}},
      {"missing source with -file-size 0: siblings deleted, then not found",
       false,
       "0",
       136,
       {"a/sub/z"}},
      {"missing source with a size: nothing deleted", false, "5", 136, {"a/sub/z", "a/y"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.sourcePresent) put("a/x", "", {"old=1"});
    put("a/y", "y");
    put("a/sub/z", "z");
    RunOutput r = run("replace", "a/x", path, {"-to", "t", "-file-size", k.fileSize});
    EXPECT_EQ(r.status, k.wantStatus) << r.describe();
    EXPECT_EQ(keys(), k.wantKeys);
    if (k.sourcePresent) {
      auto h = props("t");
      ASSERT_TRUE(h);
      EXPECT_EQ(h->str("contentLength"), "0");
      EXPECT_TRUE(metaValue(*h, "zel-mode"));
      EXPECT_FALSE(metaValue(*h, "old"));
    }
    storeClientOk({"s3", "rb", bucket_, "--force"});
    storeClientOk({"s3", "mb", bucket_});
  }
}

}  // namespace
}  // namespace bf::itest
