// "download" with -az against Azurite: whole blobs in parallel ranged blocks, byte ranges, the -m
// newer-object check, truncation while stamping, -rename, links at the cached path, the exit
// statuses of missing blobs and containers, and a blob replaced in the middle of a download.
// Blobs are put in place and checked with the independent client; the stand-in helpers stamp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/util/timefmt.h"
#include "tests/integration/stores/azure_ops_fixture.h"
#include "tests/integration/support/fault_proxy.h"
#include "tests/integration/support/itest.h"
#include "tests/integration/support/json_value.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {
namespace {

namespace fs = std::filesystem;

class AzureDownload : public AzureOpsTest {
 protected:
  std::string tag() const override { return "azdl"; }

  // The blob's ETag and its Last-Modified in seconds since the epoch.
  void blobStamp(const std::string& name, std::string* etag, time_t* lastModified) {
    std::optional<JsonValue> j = props(name);
    ASSERT_TRUE(j.has_value());
    *etag = j->str("etag");
    *lastModified = utcSeconds(j->str("lastModified"));
  }

  std::vector<std::string> args(const std::string& name, const std::string& path,
                                const std::vector<std::string>& extra = {}) const {
    return objectArgs("download", name, path, extra);
  }

  RunOptions opts(const std::string& tz = "UTC") const {
    RunOptions o;
    o.env = {
        {"BLOBFERRY_HELPER_DIR", helpersDir()}, {"BLOBFERRY_HELPER_LOG", helperLog()}, {"TZ", tz}};
    o.unsetEnv = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    return o;
  }

  RunOutput dl(const std::string& name, const std::string& path,
               const std::vector<std::string>& extra = {}) const {
    return runBlobferry(args(name, path, extra), opts());
  }
};

// A whole blob comes in ranged blocks pinned to one version, over a longer file, and leaves
// exactly the blob's bytes, stamped with the blob's ETag and time.
TEST_F(AzureDownload, WholeBlobInParallelBlocks) {
  const std::string data = patternBytes(300 * 1024 + 77, 1);
  put("big/blob", data);
  std::string etag;
  time_t lm = 0;
  blobStamp("big/blob", &etag, &lm);
  const std::string path = dir_.write("big.bin", std::string(400 * 1024, 'x'));

  RunOutput r = dl(
      "big/blob", path,
      {"-blocksize-kib", "64", "-internal-download-concurrency", "3", "-setetag", "-http-debug"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(readFile(path) == data) << "downloaded bytes differ";
  EXPECT_TRUE(contains(r.out, "bytes=0-65535")) << r.out.substr(0, 3000);
  EXPECT_TRUE(contains(r.out, "bytes=262144-307276"));  // the last, partial block
  // Every block is pinned to the version whose length was asked first.
  EXPECT_TRUE(contains(r.out, "If-Match: " + etag)) << r.out.substr(0, 3000);
  EXPECT_EQ(stampedEtag(path), etag);
  EXPECT_TRUE(
      contains(helperText(), "\"-m\" \"" + utcStampTime(lm) + "\" \"-E\" " + recorded(etag)))
      << helperText();
}

// Byte ranges are placed at their own offsets, not rounded, and never cut the file; a range the
// service refuses fails; a range at the end of the blob transfers nothing.
TEST_F(AzureDownload, ByteRanges) {
  const std::string data = patternBytes(5000, 2);
  put("r", data);
  const std::string old(8000, '.');
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int status;
    std::string want;  // the file afterwards
  };
  const std::vector<Case> cases = {
      {"offset 100 to the end",
       {"-offset", "100"},
       0,
       old.substr(0, 100) + data.substr(100) + old.substr(5000)},
      {"offset 0 length 1000 (no rounding)",
       {"-offset", "0", "-length", "1000"},
       0,
       data.substr(0, 1000) + old.substr(1000)},
      {"length beyond the end",
       {"-offset", "4000", "-length", "3000"},
       0,
       old.substr(0, 4000) + data.substr(4000) + old.substr(5000)},
      {"offset at the end", {"-offset", "5000"}, 0, old},
      {"offset beyond the end, no length", {"-offset", "6000"}, 0, old},
      {"offset at the end, -setetag, -file-size larger",
       {"-offset", "5000", "-setetag", "-file-size", "8000"},
       0,
       old.substr(0, 5000)},
      {"offset beyond the end with a length", {"-offset", "6000", "-length", "10"}, 168, old},
      {"range end beyond 64 bits", {"-offset", "9223372036854775000", "-length", "1000"}, 156, old},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.write("r" + std::to_string(n++), old);
    std::vector<std::string> extra = {"-blocksize-kib", "1", "-vm", "1", "-v"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunOutput r = dl("r", path, extra);
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_TRUE(readFile(path) == c.want) << "file differs";
    if (c.status == 168) {
      EXPECT_TRUE(contains(r.err, "azDownload: could not download object " + container_ + "/r"))
          << r.err;
    }
  }
}

// A whole download leaves exactly the blob's bytes; an empty blob gives an empty file, also
// where none existed.
TEST_F(AzureDownload, WholeDownloadLeavesExactlyTheBlobsBytes) {
  put("twelve", "twelve bytes");
  put("zero", "");
  struct Case {
    const char* name;
    const char* blob;
    bool existed;
    std::vector<std::string> extra;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"12 over 100", "twelve", true, {}, "twelve bytes"},
      {"12 over 100, -rename", "twelve", true, {"-rename"}, "twelve bytes"},
      {"0 over 100", "zero", true, {}, ""},
      {"0 over 100, -rename", "zero", true, {"-rename"}, ""},
      {"0, new file", "zero", false, {}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "w" + std::to_string(n++);
    const std::string path = c.existed ? dir_.write(rel, std::string(100, 'x')) : dir_.file(rel);
    RunOutput r = dl(c.blob, path, c.extra);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(readFile(path), c.want);
  }
}

TEST_F(AzureDownload, ErrorStatuses) {
  const std::string path = dir_.file("missing");
  RunOutput r = dl("nope", path, {"-v", "-vm", "2"});
  EXPECT_EQ(r.status, 136) << r.describe();
  EXPECT_TRUE(contains(r.err, "azDownload: could not download object " + container_ + "/nope"))
      << r.err;

  std::vector<std::string> a = args("x", path);
  a[8] = container_ + "-gone";
  r = runBlobferry(a, opts());
  EXPECT_EQ(r.status, 153) << r.describe();

  // With -rename nothing is left behind.
  r = dl("nope", dir_.file("missing2"), {"-rename"});
  EXPECT_EQ(r.status, 136) << r.describe();
  EXPECT_EQ(entriesOf(dir_.path()), std::vector<std::string>{"missing"});

  // An inode that does not match the cached file's refuses the request before anything is
  // written.
  put("i", "inode data");
  const std::string cached = dir_.write("inode", "old");
  struct stat st {};
  ASSERT_EQ(::stat(cached.c_str(), &st), 0);
  for (bool rename : {false, true}) {
    std::vector<std::string> extra = {"-O", std::to_string(st.st_ino + 1)};
    if (rename) extra.push_back("-rename");
    r = dl("i", cached, extra);
    EXPECT_EQ(r.status, 236) << r.describe();
    EXPECT_EQ(readFile(cached), "old");
  }
  r = dl("i", cached, {"-O", std::to_string(st.st_ino), "-rename"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(readFile(cached), "inode data");
}

// With -rename the data, stamp and metadata go to an exclusive temporary file that only then
// replaces the cached file.
TEST_F(AzureDownload, RenameStampsTheTemporaryFile) {
  const std::string data = patternBytes(70 * 1024, 3);
  put("rm", data, {"zel_uid=1234", "zel_gid=2345", "zel_mode=33184"});
  std::string etag;
  time_t lm = 0;
  blobStamp("rm", &etag, &lm);
  fs::create_directories(dir_.file("rm"));
  for (bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "over an existing file" : "new path");
    const std::string path = dir_.file(existed ? "rm/old" : "rm/new");
    if (existed) dir_.write("rm/old", "placeholder");
    fs::remove(helperLog());
    RunOutput r = dl("rm", path, {"-setetag", "-rename", "-acl", "-P", "-blocksize-kib", "16"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(readFile(path) == data);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(stampedEtag(path), etag);
    // The stamp named the temporary file (a hidden name beside the cached file).
    const std::string base = existed ? "old" : "new";
    EXPECT_TRUE(contains(helperText(), "\"-K\" \"." + base + ".")) << helperText();
  }
  EXPECT_EQ(entriesOf(dir_.file("rm")), (std::vector<std::string>{"new", "old"}));
}

// A symbolic link at the cached path is never written through: without -rename the download is
// refused; with -rename the link itself is replaced by the downloaded file.
TEST_F(AzureDownload, LinkAtTheCachedPathIsNotFollowed) {
  const std::string data = patternBytes(5000, 4);
  put("ln", data);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"whole", {}, true},
      {"ranged", {"-offset", "10"}, true},
      {"-rename", {"-rename"}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string victim = dir_.write("victim" + std::to_string(n), "victim's bytes");
    const std::string path = dir_.file("link" + std::to_string(n++));
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    RunOutput r = dl("ln", path, c.extra);
    EXPECT_EQ(r.status != 0, c.refused) << r.describe();
    EXPECT_EQ(readFile(victim), "victim's bytes");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.refused);
    if (!c.refused) {
      EXPECT_TRUE(readFile(path) == data);
    }
  }
}

// -m turns a ranged request for a blob newer than the cached file into a whole download; the
// stamp time is the local wall-clock time labelled UTC, here on a host two hours east of UTC.
TEST_F(AzureDownload, NewerBlobCheckAndStampTimeEastOfUtc) {
  const std::string data = patternBytes(3000, 5);
  put("m", data);
  std::string etag;
  time_t lm = 0;
  blobStamp("m", &etag, &lm);
  const long twoHoursEast = 2 * 3600;
  const std::string east = stampTimeAt(lm, twoHoursEast);
  const std::string older = stampTimeAt(lm - 3600, twoHoursEast);
  const std::string newer = stampTimeAt(lm + 3600, twoHoursEast);
  struct Case {
    const char* name;
    std::string since;
    std::string want;
  };
  const std::string old(4000, '.');
  const std::vector<Case> cases = {
      {"blob newer: whole", older, data},
      {"blob not newer: the range", newer,
       old.substr(0, 1000) + data.substr(1000, 100) + old.substr(1100)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(helperLog());
    const std::string path = dir_.write("m" + std::to_string(n++), old);
    RunOutput r = runBlobferry(
        args("m", path,
             {"-offset", "1000", "-length", "100", "-m", c.since, "-setetag", "-v", "-vm", "2"}),
        opts("XST-2"));
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(readFile(path) == c.want) << "file differs";
    EXPECT_TRUE(contains(helperText(), "\"-m\" \"" + east + "\"")) << helperText();
    EXPECT_TRUE(contains(r.err, "azDownload: object (" + east + ")")) << r.err;
  }
}

// A blob replaced between the blocks of one download fails the request; the cached file is not
// stamped (and with -rename not replaced).
TEST_F(AzureDownload, BlobReplacedMidDownloadFails) {
  const std::string v1 = patternBytes(64 * 1024, 6);
  const std::string v2 = patternBytes(64 * 1024, 7);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int nthGet;  // the GET before which the blob is replaced
  };
  const std::vector<Case> cases = {
      {"whole", {}, 2},
      {"ranged", {"-offset", "0", "-length", "65536"}, 2},
      {"whole, -rename", {"-rename"}, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("swap", v1);
    FaultProxy proxy(stores().azEndpoint);
    ASSERT_EQ(proxy.error(), "");
    FaultRule rule;
    rule.method = "GET";
    rule.nth = c.nthGet;
    rule.fault.beforeForward = [this, &v2] { put("swap", v2); };
    proxy.addRule(rule);
    endpoint_ = proxy.endpoint() + stores().azEndpoint.substr(stores().azEndpoint.rfind('/'));
    const std::string path = dir_.write("swap" + std::to_string(n++), "before");
    std::vector<std::string> extra = {"-blocksize-kib", "16", "-internal-download-concurrency", "1",
                                      "-setetag"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunOutput r = runBlobferry(args("swap", path, extra), opts());
    endpoint_.clear();
    EXPECT_NE(r.status, 0) << r.describe() << proxy.describe();
    EXPECT_EQ(stampedEtag(path), "");
    const std::string got = readFile(path);
    if (contains(c.name, "-rename")) {
      EXPECT_EQ(got, "before");
    }
    EXPECT_FALSE(got == v2 || got == v1) << "a failed download left a whole version";
  }
}

// In the request server the written file is left open in the request's file slot, under its
// final name, for the runner to flush and the server to close after the answer.
TEST_F(AzureDownload, ServerLeavesTheFileInTheSlot) {
  const std::string data = patternBytes(50 * 1024, 8);
  put("srv", data);
  int n = 0;
  for (const char* extra : {"", "-rename "}) {
    SCOPED_TRACE(extra);
    const std::string path = dir_.file("srv file" + std::to_string(n) + ".bin");
    const std::string log = dir_.file("req" + std::to_string(n++) + ".log");
    // The path holds a blank: a counted value.
    const std::string line = "req7 -v -logfile " + log + " -az -e " + stores().azEndpoint + " -a " +
                             stores().azAccount + " -s " + stores().azKey + " -b " + container_ +
                             " -o srv -blocksize-kib 16 -setetag " + extra + "-p " +
                             std::to_string(path.size()) + "! " + path + " download\n";
    RunOptions o = opts();
    o.stdinData = line;
    RunOutput r = runBlobferry({"-daemon"}, o);
    EXPECT_EQ(r.out, "req7:0\n") << r.describe();
    EXPECT_TRUE(readFile(path) == data);
    const std::string logText = readFile(log);
    EXPECT_TRUE(contains(logText, "File to be closed : " + path + " (fd ")) << logText;
  }
}

}  // namespace
}  // namespace bf::itest
