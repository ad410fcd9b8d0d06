// What only the S3 "download" does, against the local S3 store: whole objects in parallel ranged
// parts (and the writer's bound on them), byte ranges rounded to the block size, the -m check of
// a partial download (a HEAD first, then If-Modified-Since on the range), a cached file longer
// than a shrunken object, If-Modified-Since east of UTC, and range ends beyond 64 bits. The
// behaviour both stores share is in download_test.cc.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/integration/stores/store_ops_fixture.h"
#include "tests/integration/support/fault_proxy.h"

namespace bf::itest {
namespace {

namespace fs = std::filesystem;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class DownloadS3 : public S3StoreTest {
 protected:
  std::string tag() const override { return "dl"; }
  RunOutput dl(const std::string& name, const std::string& path,
               const std::vector<std::string>& extra = {}) const {
    return run("download", name, path, extra);
  }
};

TEST_F(DownloadS3, WholeMultipartObjectInParallelParts) {
  // Three upload parts; 64 KiB download parts, the last one partial.
  const std::string data = patternBytes(11 * 1024 * 1024 + 4321, 1);
  put("big/obj", data, {"--part-size", std::to_string(5 * 1024 * 1024)});
  const std::string path = dir_.file("big.bin");

  // Without content checks: with them, a multipart object is fetched on its own part
  // boundaries (download_checks_test.cc).
  RunOptions checksOff;
  checksOff.env = {{"BLOBFERRY_CONTENT_CHECKS", "off"}};
  RunOutput r =
      run(objectArgs("download", "big/obj", path, {"-blocksize-kib", "64", "-http-debug"}), {},
          checksOff);
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(readFile(path) == data) << "downloaded bytes differ";
  // The parts are fetched as ranges of the block size, never as one whole GET.
  EXPECT_TRUE(contains(r.out, "bytes=0-65535")) << r.out.substr(0, 2000);
  EXPECT_TRUE(contains(r.out, "bytes=65536-131071"));
  EXPECT_TRUE(contains(r.out, "bytes=11534336-11538656"));  // the last, partial part
  EXPECT_EQ(count(r.out, "GET /" + bucket_ + "/big/obj"), (data.size() + 65535) / 65536);

  // Concurrency beyond the writer's 32 buffers is clamped rather than failing mid-way.
  const std::string path2 = dir_.file("big2.bin");
  r = dl("big/obj", path2, {"-blocksize-kib", "64", "-internal-download-concurrency", "64"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(readFile(path2) == data) << "downloaded bytes differ";

  // With the checks (the default), after the first block the object's own 5 MiB parts are
  // fetched, part 1 continuing the first block, so that each part's digest can be taken.
  const std::string path3 = dir_.file("big3.bin");
  r = dl("big/obj", path3, {"-blocksize-kib", "64", "-http-debug"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(readFile(path3) == data) << "downloaded bytes differ";
  for (const char* range : {"bytes=0-65535", "bytes=65536-5242879", "bytes=5242880-10485759",
                            "bytes=10485760-11538656"}) {
    EXPECT_TRUE(contains(r.out, range)) << range;
  }
  EXPECT_EQ(count(r.out, "GET /" + bucket_ + "/big/obj"), 4u);
}

TEST_F(DownloadS3, RangesLandAtTheirOffsetsWithRoundedLengths) {
  const std::string data = patternBytes(200 * 1024, 2);
  put("r", data);
  struct Case {
    const char* name;
    int64_t offset, length;
    const char* blockKib;
    std::string range;  // the Range text sent
  };
  const std::vector<Case> cases = {
      {"offset 1 to the end", 1, -1, "64", "bytes=1-"},
      {"offset 100 to the end", 100, -1, "64", "bytes=100-"},
      // 1000 bytes grow to 66 x 1000, the first multiple of 1000 that covers a 64 KiB block.
      {"short length rounded", 0, 1000, "64", "bytes=0-65999"},
      {"1 MiB with 8 MiB blocks", 0, 1048576, "8192", "bytes=0-8388607"},
      {"a block or more is kept", 10, 70000, "64", "bytes=10-70009"},
      {"rounded from an offset", 5000, 30000, "64", "bytes=5000-94999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A cached file of the object's size holding other bytes: only the range may change.
    const std::string path =
        dir_.write(std::string("r-") + c.blockKib + "-" + std::to_string(c.offset) + "-" +
                       std::to_string(c.length),
                   std::string(data.size(), 'X'));
    std::vector<std::string> extra = {"-blocksize-kib", c.blockKib, "-http-debug", "-offset",
                                      std::to_string(c.offset)};
    if (c.length >= 0) {
      extra.push_back("-length");
      extra.push_back(std::to_string(c.length));
    }
    RunOutput r = dl("r", path, extra);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "Range: " + c.range + "\r\n") ||
                contains(r.out, "Range: " + c.range + "\n"))
        << r.out.substr(0, 3000);
    EXPECT_EQ(count(r.out, "GET /" + bucket_ + "/r"), 1u) << "a range is one GET";

    size_t first = static_cast<size_t>(c.offset);
    std::string dash = c.range.substr(c.range.find('-') + 1);
    size_t end = dash.empty() ? data.size() : std::min(data.size(), std::stoul(dash) + 1);
    std::string want = std::string(first, 'X') + data.substr(first, end - first) +
                       std::string(data.size() - end, 'X');
    std::string got = readFile(path);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "first differing byte at "
                             << std::mismatch(got.begin(), got.end(), want.begin()).first -
                                    got.begin();
  }
}

TEST_F(DownloadS3, NewerObjectCheck) {
  const std::string data = patternBytes(100 * 1024, 3);
  put("m", data);
  const std::string objTime = stampOf("m").stamp;
  struct Case {
    const char* name;
    std::string since;
    const char* offset;
    int status;
    bool head;          // the newer-object check asked the store
    bool whole;         // everything was fetched (no "bytes=100-")
    std::string debug;  // debug line expected, or empty
  };
  const std::vector<Case> cases = {
      {"partial, object newer", "2001-02-03T04:05:06Z", "100", 0, true, true,
       "download: object (" + objTime +
           ") is newer than file (2001-02-03T04:05:06Z) -> "
           "download entire file."},
      {"partial, object not newer", objTime, "100", 237, true, false,
       "download: object (" + objTime + ") is not newer than file (" + objTime +
           ") -> continue with range download."},
      {"whole, object newer", "2001-02-03T04:05:06Z", "0", 0, false, true, ""},
      {"whole, not modified", objTime, "0", 237, false, true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.write("m" + std::to_string(n++), std::string(data.size(), 'X'));
    RunOutput r =
        dl("m", path, {"-v", "-vm", "2", "-http-debug", "-m", c.since, "-offset", c.offset});
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_EQ(contains(r.out, "HEAD /" + bucket_ + "/m"), c.head) << r.out.substr(0, 3000);
    // If-Modified-Since goes with the transfer in every case.
    EXPECT_TRUE(contains(r.out, "If-Modified-Since: ")) << r.out.substr(0, 3000);
    EXPECT_EQ(contains(r.out, "bytes=100-"), !c.whole);
    if (!c.debug.empty()) {
      EXPECT_TRUE(contains(r.err, c.debug)) << r.err;
    }
    if (c.status == 0) {
      EXPECT_TRUE(readFile(path) == data) << "the whole object was not fetched";
    } else {
      EXPECT_TRUE(contains(r.err, "could not download object " + bucket_ + "/m")) << r.err;
      EXPECT_EQ(readFile(path), std::string(data.size(), 'X')) << "file changed";
    }
  }
}

// A range beyond the end of an object that shrank below the cached size fails (416, 168) and
// leaves the cached file as it was, unstamped: the bytes it holds before the object's new end
// are an earlier version's. With -rename no temporary file is left behind.
TEST_F(DownloadS3, RangeBeyondAShrunkenObject) {
  const std::string data = patternBytes(1000, 4);
  put("s", data);
  const std::string cached = std::string(5000, 'X');
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int status = 168;
  };
  const Case cases[] = {
      {"shrunk below -file-size", {"-offset", "3000", "-file-size", "5000", "-setetag"}},
      {"shrunk, -rename", {"-offset", "3000", "-file-size", "5000", "-setetag", "-rename"}},
      {"not below -file-size", {"-offset", "3000", "-file-size", "800", "-setetag"}},
      // The range exists, but the cached file is longer than the object: another version's.
      {"a range within an object shorter than -file-size",
       {"-offset", "0", "-length", "500", "-file-size", "5000", "-setetag", "-rename"},
       235},
      // In place too: refused before a byte of the other version reaches the file.
      {"a range within an object shorter than -file-size, in place",
       {"-offset", "0", "-length", "500", "-file-size", "5000", "-setetag"},
       235},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "shrunk" + std::to_string(n++);
    const std::string path = dir_.write(name, cached);
    std::vector<std::string> extra = {"-v", "-vm", "2"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunOutput r = dl("s", path, extra);
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_TRUE(contains(r.err, "could not download object " + bucket_ + "/s")) << r.err;
    EXPECT_EQ(readFile(path), cached);
    EXPECT_EQ(stampedEtag(path), "");
    int temps = 0;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      temps += e.path().filename().string().rfind("." + name + ".", 0) == 0;
    }
    EXPECT_EQ(temps, 0) << "temporary file left behind";
  }
}

// Multipart objects whose part size the store does not tell (the local gateway ignores
// ?partNumber=1) and that this installation's uploads would not choose: the AWS CLI with
// multipart_chunksize = 5300000 makes ten parts of 5300000 bytes, and the only whole number of
// MiB that fits the size and the part count is 5 MiB. A size that merely fits is no reason to
// refuse a correct object: the download ends 0 with its exact bytes, unverified, and says why.
// A part 1 the store does report that cannot be part 1 of the object contradicts its other
// answers: the download fails (and is tried again) instead of checking less.
TEST_F(DownloadS3, PartSizesThatAreGuessedOrContradictory) {
  const std::string data = patternBytes(9 * 5300000 + 1000, 21);
  storeClientOk({"s3", "put", bucket_, "cli", "-", "--part-size", "5300000"}, data);
  ASSERT_TRUE(stampOf("cli").etag.ends_with("-10\"")) << stampOf("cli").etag;
  const std::string path = dir_.write("cli", "");
  RunOutput r = dl("cli", path, {"-v", "-vm", "2", "-setetag"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(readFile(path) == data) << "downloaded bytes differ";
  EXPECT_TRUE(contains(r.err, "could not be verified")) << r.err;
  EXPECT_EQ(stampedEtag(path), stampOf("cli").etag);

  // A store that answers part 1 with a length no part 1 of this object can have.
  FaultProxy proxy(store().endpoint());
  ASSERT_EQ(proxy.error(), "");
  FaultRule part1;
  part1.method = "HEAD";
  part1.targetContains = "partNumber=1";
  part1.times = FaultRule::kAlways;
  part1.fault.editAnswer = [](const std::string&, std::string* head, std::string*) {
    setHeadHeader(head, "Content-Length", "100");
    setHeadHeader(head, "x-amz-mp-parts-count", "10");
  };
  proxy.addRule(part1);
  throughProxy(&proxy);
  const std::string old = "cached";
  dir_.write("cli2", old);
  r = dl("cli", dir_.file("cli2"), {"-v", "-vm", "2", "-setetag", "-rename"});
  throughProxy(nullptr);
  EXPECT_EQ(r.status, 239) << r.describe();
  EXPECT_EQ(readFile(dir_.file("cli2")), old);
  EXPECT_EQ(stampedEtag(dir_.file("cli2")), "");
  EXPECT_GE(proxy.count("HEAD", "partNumber=1"), 2) << "not tried again\n" << proxy.describe();
}

// Objects as other clients store them: the AWS CLI with several multipart chunk sizes and its
// server-side copies, the JavaScript SDK by one PUT and in odd part sizes. Every one downloads
// with 0 and its exact bytes, and the log says whether its content was verified, or why not: no
// correct object is refused for the way it was stored.
TEST_F(DownloadS3, ObjectsOfOtherClientsDownloadExactly) {
  TempDir conf;
  const std::string config = conf.write("config", "");
  auto awsCli = [&](const std::string& chunk, const std::vector<std::string>& args) {
    conf.write("config", "[default]\ns3 =\n  multipart_threshold = " + chunk +
                             "\n  multipart_chunksize = " + chunk + "\n");
    std::vector<std::string> a = {"--endpoint-url", stores().s3Endpoint, "s3"};
    a.insert(a.end(), args.begin(), args.end());
    RunOptions o;
    o.env = {{"AWS_ACCESS_KEY_ID", stores().s3AccessKey},
             {"AWS_SECRET_ACCESS_KEY", stores().s3SecretKey},
             {"AWS_DEFAULT_REGION", stores().s3Region},
             {"AWS_CONFIG_FILE", config},
             {"AWS_SHARED_CREDENTIALS_FILE", conf.file("none")}};
    o.unsetEnv = {"AWS_CA_BUNDLE", "AWS_PROFILE", "http_proxy", "https_proxy"};
    RunOutput r = runProgram("aws", a, o);
    ASSERT_EQ(r.status, 0) << r.describe();
  };
  struct Case {
    const char* name;
    size_t size;
    std::function<void(const std::string& key, const std::string& file)> store;
  };
  const std::string bucketUrl = "s3://" + bucket_ + "/";
  const std::vector<Case> cases = {
      {"AWS CLI, chunks of 5300000 bytes", 3 * 5300000 + 123,
       [&](const std::string& key, const std::string& file) {
         awsCli("5300000", {"cp", file, bucketUrl + key});
       }},
      {"AWS CLI, its default chunks of 8 MiB", 2 * 8 * 1024 * 1024 + 4567,
       [&](const std::string& key, const std::string& file) {
         awsCli("8MB", {"cp", file, bucketUrl + key});
       }},
      {"AWS CLI, a server-side copy of an object in parts", 3 * 5300000 + 123,
       [&](const std::string& key, const std::string& file) {
         awsCli("5300000", {"cp", file, bucketUrl + key + ".src"});
         awsCli("5300000", {"cp", bucketUrl + key + ".src", bucketUrl + key});
       }},
      {"AWS CLI, a server-side copy of a small object", 70000,
       [&](const std::string& key, const std::string& file) {
         awsCli("8MB", {"cp", file, bucketUrl + key + ".src"});
         awsCli("8MB", {"cp", bucketUrl + key + ".src", bucketUrl + key});
       }},
      {"SDK, one PUT", 300000,
       [&](const std::string& key, const std::string& file) {
         storeClientOk({"s3", "put", bucket_, key, file});
       }},
      {"SDK, parts of 6 MiB and one byte", 2 * (6 * 1024 * 1024 + 1) + 99,
       [&](const std::string& key, const std::string& file) {
         storeClientOk(
             {"s3", "put", bucket_, key, file, "--part-size", std::to_string(6 * 1024 * 1024 + 1)});
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "other" + std::to_string(n++);
    const std::string data = patternBytes(c.size, 30 + n);
    c.store(key, dir_.write(key + ".source", data));
    if (HasFatalFailure()) return;
    const std::string path = dir_.write(key, "");
    RunOutput r = dl(key, path, {"-v", "-vm", "2", "-setetag"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(readFile(path) == data) << "downloaded bytes differ";
    EXPECT_EQ(stampedEtag(path), stampOf(key).etag);
    EXPECT_TRUE(contains(r.err, "Content of object " + key + " verified") ||
                contains(r.err, "Content of object " + key + " could not be verified: "))
        << r.err;
  }
}

// -m is a stamp time: east of UTC it reads hours later than the instant it stands for. The store
// must be asked about the instant, or a newer object is taken for unmodified.
TEST_F(DownloadS3, IfModifiedSinceIsTheInstantOfTheStampTime) {
  const std::string data = patternBytes(3000, 13);
  put("tz", data);
  const time_t lastModified = stampOf("tz").seconds;
  // Stamp times in Tokyo (UTC+9, no summer time).
  auto tokyoStamp = [](time_t t) { return stampTimeAt(t, 9 * 3600); };
  struct Case {
    const char* name;
    std::string since;
    int status;
  };
  const std::vector<Case> cases = {
      {"cached a minute before the object changed", tokyoStamp(lastModified - 60), 0},
      {"cached at the object's time", tokyoStamp(lastModified), 237},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.write("tz" + std::to_string(n++), "stale");
    RunOutput r = run(objectArgs("download", "tz", path, {"-vm", "2", "-m", c.since}), {},
                      RunOptions{.env = {{"TZ", "Asia/Tokyo"}}});
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_EQ(readFile(path), c.status == 0 ? data : "stale");
  }
}

// A range whose last byte does not fit a 64-bit number is refused before anything is sent.
TEST_F(DownloadS3, RangeEndBeyondSixtyFourBitsIsRefused) {
  put("big-range", patternBytes(1000, 14));
  struct Case {
    const char* name;
    const char* offset;
    const char* length;
    int status;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"offset + length - 1 overflows", "5", "9223372036854775805", 156, false},
      // 1000 bytes fit after this offset, the 66000 they are rounded up to do not.
      {"the rounded length overflows", "9223372036854774807", "1000", 156, false},
      // Ends exactly at the largest number: sent, and the store finds it unsatisfiable.
      {"the last byte is the largest number", "9223372036854710272", "65536", 168, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.write("br" + std::to_string(n++), "cached");
    RunOutput r = dl("big-range", path,
                     {"-vm", "2", "-http-debug", "-blocksize-kib", "64", "-offset", c.offset,
                      "-length", c.length});
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_EQ(contains(r.out, "GET /" + bucket_ + "/big-range"), c.sent) << r.out.substr(0, 2000);
    if (!c.sent) {
      EXPECT_TRUE(contains(r.err, "invalid byte range")) << r.err;
    }
    EXPECT_EQ(readFile(path), "cached");
  }
}

}  // namespace
}  // namespace bf::itest
