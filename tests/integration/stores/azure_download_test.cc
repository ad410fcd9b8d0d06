// What only the Azure "download" does, against Azurite: whole blobs in parallel ranged blocks
// pinned to one version, byte ranges placed as they are (not rounded) and ranges at or beyond the
// end, the -m check with a stamp time east of UTC, and a blob replaced between the blocks of one
// download. The behaviour both stores share is in download_test.cc.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "src/util/timefmt.h"
#include "tests/integration/stores/store_ops_fixture.h"
#include "tests/integration/support/fault_proxy.h"

namespace bf::itest {
namespace {

class DownloadAzure : public AzureStoreTest {
 protected:
  std::string tag() const override { return "azdl"; }
  RunOutput dl(const std::string& name, const std::string& path,
               const std::vector<std::string>& extra = {}) const {
    return run("download", name, path, extra);
  }
};

// A whole blob comes in ranged blocks pinned to one version, over a longer file, and leaves
// exactly the blob's bytes, stamped with the blob's ETag and time.
TEST_F(DownloadAzure, WholeBlobInParallelBlocks) {
  const std::string data = patternBytes(300 * 1024 + 77, 1);
  put("big/blob", data);
  const Stamped blob = stampOf("big/blob");
  const std::string& etag = blob.etag;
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
      contains(helperText(), "\"-m\" " + recorded(blob.stamp) + " \"-E\" " + recorded(etag)))
      << helperText();
}

// Byte ranges are placed at their own offsets, not rounded, and never cut the file; a range the
// service refuses fails; a range at the end of the blob transfers nothing.
TEST_F(DownloadAzure, ByteRanges) {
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
      // A cached file longer than the blob holds another version's bytes: never cut and stamped.
      // The request fails as a changed object, or with the service's refusal of a block beyond
      // the blob's end (168).
      {"offset at the end, -setetag, -file-size larger",
       {"-offset", "5000", "-setetag", "-file-size", "8000"},
       235,
       old},
      {"a range past the blob's end, -setetag, -file-size larger",
       {"-offset", "4000", "-length", "3000", "-setetag", "-file-size", "8000"},
       168,
       old.substr(0, 4000) + data.substr(4000) + old.substr(5000)},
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
      EXPECT_TRUE(contains(r.err, "azDownload: could not download object " + bucket_ + "/r"))
          << r.err;
    }
    if (c.status != 0) {
      EXPECT_EQ(stampedEtag(path), "");
    }
  }
}

// -m turns a ranged request for a blob newer than the cached file into a whole download; the
// stamp time is the local wall-clock time labelled UTC, here on a host two hours east of UTC.
TEST_F(DownloadAzure, NewerBlobCheckAndStampTimeEastOfUtc) {
  const std::string data = patternBytes(3000, 5);
  put("m", data);
  const time_t lm = stampOf("m").seconds;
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
    const std::string path = dir_.write("m" + std::to_string(n++), old);
    RunOutput r = run(objectArgs("download", "m", path,
                                 {"-offset", "1000", "-length", "100", "-m", c.since, "-setetag",
                                  "-v", "-vm", "2"}),
                      {}, RunOptions{.env = {{"TZ", "XST-2"}}});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(readFile(path) == c.want) << "file differs";
    EXPECT_TRUE(contains(helperText(), "\"-m\" \"" + east + "\"")) << helperText();
    EXPECT_TRUE(contains(r.err, "azDownload: object (" + east + ")")) << r.err;
  }
}

// A blob replaced between the blocks of one download: the service refuses the next block's
// If-Match, and the download starts again from the version that answers then. The request
// succeeds with exactly the new version's bytes, stamped with its ETag.
TEST_F(DownloadAzure, BlobReplacedMidDownloadStartsAgain) {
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
    FaultProxy proxy(store().endpoint());
    ASSERT_EQ(proxy.error(), "");
    FaultRule rule;
    rule.method = "GET";
    rule.nth = c.nthGet;
    rule.fault.beforeForward = [this, &v2] { put("swap", v2); };
    proxy.addRule(rule);
    throughProxy(&proxy);
    const std::string path = dir_.write("swap" + std::to_string(n++), "before");
    std::vector<std::string> extra = {"-blocksize-kib", "16", "-internal-download-concurrency", "1",
                                      "-setetag"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunOutput r = dl("swap", path, extra);
    throughProxy(nullptr);
    SCOPED_TRACE(r.describe() + proxy.describe());
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(proxy.count("GET"), 2 + 4) << "the download did not start again";
    EXPECT_TRUE(readFile(path) == v2) << "not exactly the new version's bytes";
    EXPECT_EQ(stampedEtag(path), stampOf("swap").etag);
  }
}

}  // namespace
}  // namespace bf::itest
