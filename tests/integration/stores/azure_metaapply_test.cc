// "getobjmetats" with -az against Azurite with the stand-in helpers: blobs carry the metadata an
// Azure upload writes ("_" in place of "-"), and the test checks the cache entry (owner, mode,
// link, extended attributes), the helper command lines, directories found by listing, the
// metadata blob, and the exit statuses of missing blobs and containers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/stores/store_ops_fixture.h"
#include "tests/integration/support/itest.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {
namespace {

class AzureMetaApply : public AzureStoreTest {
 protected:
  std::string tag() const override { return "azmeta"; }

  std::vector<std::string> args(const std::string& name, const std::string& path,
                                const std::string& op = "getobjmetats",
                                std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), {"-I", "5"});
    std::vector<std::string> a = {"-v", "-vm", "2"};
    for (std::string& w : objectArgs(op, name, path, extra)) a.push_back(std::move(w));
    return a;
  }

  RunOutput run(const std::vector<std::string>& a, const std::string& helperDir = {}) const {
    RunOptions o;
    o.env = {{"TZ", "UTC"}};
    return AzureStoreTest::run(a, helperDir, o);
  }
  std::string cache(const std::string& rel) const {
    std::string p = dir_.file("cache/" + rel);
    std::filesystem::create_directories(p.substr(0, p.rfind('/')));
    return p;
  }
};

// "_" names come back in the S3 form: properties are applied, other names become attributes
// with "-" in place of "_".
TEST_F(AzureMetaApply, UnderscoreNamesAreAppliedInTheS3Form) {
  const std::string path = cache("p/f");
  put("p/f", "0123456789",
      {"zel_uid=1000", "zel_gid=1001", "zel_mode=" + std::to_string(S_IFREG | 0644), "colour=red",
       "my_attr=mine", "zel_blockuid=u1"});
  RunOutput r = run(args("p/f", path));
  ASSERT_EQ(r.status, 0) << r.describe();
  struct stat st = lstatOf(path);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1001u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(lxattr(path, "user.colour"), "red");
  EXPECT_EQ(lxattr(path, "user.my-attr"), "mine");
  EXPECT_EQ(lxattr(path, "trusted.zel.blockuid"), "u1");
  EXPECT_EQ(lxattr(path, "user.zel-uid"), std::nullopt);
  EXPECT_EQ(lxattr(path, "user.my_attr"), std::nullopt);
  EXPECT_TRUE(contains(r.err, "azGetobjmetats: enter isObjDir false")) << r.err;
  EXPECT_TRUE(contains(r.err, "\t\t modeVal 33188")) << r.err;
  EXPECT_TRUE(contains(r.err, "azSetFileAttrs aclOk false xattrOk false xattrBufOk false"));
  // No properties or attribute entries: "clear-xattrs" goes to the attribute write.
  EXPECT_TRUE(contains(helperText(), "\"-O\" \"12\" stdin=12")) << helperText();
}

TEST_F(AzureMetaApply, ModeThatDoesNotParseFails) {
  const std::string path = cache("bad/f");
  put("bad/f", "x", {"zel_mode=4294967296"});
  RunOutput r = run(args("bad/f", path));
  EXPECT_EQ(r.status, 134) << r.describe();
  EXPECT_TRUE(contains(r.err, "error chmod")) << r.err;
}

// A link blob: the link is created with the blob's content as target and stamped; its mode and
// times are never set. A stamp that fails gives "failed to set Etag".
TEST_F(AzureMetaApply, LinkBlob) {
  put("l/link", "../some/target", {"zel_symlink=true", "zel_uid=1000", "zel_mode=41471"});
  const std::string path = cache("l/link");
  RunOutput r = run(args("l/link", path));
  ASSERT_EQ(r.status, 0) << r.describe();
  struct stat st = lstatOf(path);
  ASSERT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(std::filesystem::read_symlink(path), "../some/target");
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_TRUE(contains(helperText(), "\"-S\" \"../some/target\"")) << helperText();
  EXPECT_TRUE(contains(helperText(), "\"-G\" \"-m\"")) << "the link was not stamped";

  // A nodeforge that refuses the stamp form only.
  const std::string helpers = dir_.file("refusing");
  std::filesystem::create_directories(helpers);
  std::ofstream(helpers + "/nodeforge")
      << "#!/bin/sh\nfor a; do [ \"$a\" = -G ] && exit 7; done\nexec " << helpersDir()
      << "/nodeforge \"$@\"\n";
  std::filesystem::permissions(helpers + "/nodeforge", std::filesystem::perms::owner_all);
  ::symlink((helpersDir() + "/tagforge").c_str(), (helpers + "/tagforge").c_str());
  const std::string path2 = cache("l/link2");
  r = run(args("l/link", path2), helpers);
  EXPECT_EQ(r.status, 7) << r.describe();
  EXPECT_TRUE(contains(r.err, "failed to set Etag")) << r.err;
}

// "zel_xattr": the attribute buffer comes from the metadata blob; without one nothing is
// applied and the request succeeds.
TEST_F(AzureMetaApply, MetadataBlob) {
  put("mb/with", "data", {"zel_xattr=yes"});
  const std::string buffer = "zelattr1;x=user.frommeta=v";
  put(".zel/mb/with", buffer);
  put("mb/without", "data", {"zel_xattr=yes"});

  const std::string with = cache("mb/with");
  RunOutput r = run(args("mb/with", with));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(helperText(), "\"-O\" \"" + std::to_string(buffer.size()) +
                                         "\" stdin=" + std::to_string(buffer.size())))
      << helperText();

  const std::string without = cache("mb/without");
  r = run(args("mb/without", without));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_FALSE(contains(helperText(), "\"-B\"")) << helperText();
  EXPECT_TRUE(S_ISREG(lstatOf(without).st_mode));
}

// A missing blob with blobs under its name becomes a directory entry; with nothing there, or
// no container, the request fails with the service's status.
TEST_F(AzureMetaApply, MissingBlobDirectoryAndErrors) {
  put("d/x", "inside");
  const std::string dirPath = cache("d");
  RunOutput r = run(args("d", dirPath));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(std::filesystem::is_directory(dirPath));
  EXPECT_TRUE(contains(r.err, "azGetobjmetats: true blob d/x")) << r.err;

  r = run(args("nothing", cache("nothing")));
  EXPECT_EQ(r.status, 136) << r.describe();
  EXPECT_TRUE(contains(r.err, "Unable to head object nothing")) << r.err;

  std::vector<std::string> a = args("d", cache("gone"));
  a[11] = bucket_ + "-gone";
  r = run(a);
  EXPECT_EQ(r.status, 153) << r.describe();
  EXPECT_TRUE(contains(r.err, "Unable to head object d")) << r.err;

  // A key the service refuses: the properties and the listing are both denied, and the listing's
  // refusal is the one reported.
  a = args("d", cache("denied"));
  a[9] = "d3Jvbmcga2V5IGZvciB0aGUgYWNjb3VudA==";
  r = run(a);
  EXPECT_EQ(r.status, 147) << r.describe();
  EXPECT_TRUE(contains(r.err, "Unable to head object d")) << r.err;
}

// Segmented mode reads the blob itself, never a "0-" blob, and its length is the entry's size.
TEST_F(AzureMetaApply, SegmentedModeReadsTheBlobItself) {
  put("seg/f", "twelve bytes", {"zel_size=999"});
  const std::string path = cache("seg/f");
  RunOutput r = run(args("seg/f", path, "getobjmetats", {"-mode", "segmented"}));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(lstatOf(path).st_size, 12);
}

// A download with -acl -P applies the metadata of the version it wrote.
TEST_F(AzureMetaApply, DownloadWithMetadata) {
  put("dl/f", "payload",
      {"zel_uid=1000", "zel_mode=" + std::to_string(S_IFREG | 0600), "colour=blue"});
  const std::string path = cache("dl/f");
  RunOutput r = run(args("dl/f", path, "download", {"-acl", "-P", "-setetag"}));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(readFile(path), "payload");
  EXPECT_EQ(lstatOf(path).st_uid, 1000u);
  EXPECT_EQ(lstatOf(path).st_mode & 07777, 0600u);
  EXPECT_EQ(lxattr(path, "user.colour"), "blue");
}

}  // namespace
}  // namespace bf::itest
