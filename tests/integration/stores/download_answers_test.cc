// "download" checks of answers as stores other than the local ones give them, played by the fault
// proxy in front of the local stores:
//  - S3 answers whose ETag has the form of a digest with a character no digest has (a damaged
//    answer): fetched again, and failing 239 when every try is damaged, never stamped; against a
//    version known from an earlier answer of the request (-m's HeadObject), another ETag is a
//    changed object.
//  - An S3 store that answers HEAD ?partNumber=N with each part's length and place, as AWS S3
//    does (the local gateway ignores partNumber): objects of uneven parts are hashed on their
//    own parts and verified; lengths that contradict the object fail the download.
//  - Azure range answers (matched by x-ms-range): a flipped byte or a missing Content-MD5 in the
//    answer for one range is fetched again; one that stays so fails 239; a service that sends
//    no range digest at all leaves the download unverified, saying so.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "tests/integration/stores/store_ops_fixture.h"
#include "tests/integration/support/fault_proxy.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = 1024 * 1024;

// The names in the cached file's directory other than its own (temporary files left behind).
std::vector<std::string> othersBeside(const std::string& path) {
  std::vector<std::string> others;
  const fs::path p(path);
  for (const auto& e : fs::directory_iterator(p.parent_path())) {
    if (e.path().filename() != p.filename()) others.push_back(e.path().filename());
  }
  return others;
}

// The ETag with the character at `at` of its digest replaced by 'g' (quotes kept).
std::string damagedEtag(const std::string& etag, size_t at) {
  std::string d = etag;
  d[1 + at] = 'g';
  return d;
}

class DownloadAnswersS3 : public S3StoreTest {
 protected:
  std::string tag() const override { return "answers"; }
  RunOutput download(const std::string& name, const std::string& path,
                     std::vector<std::string> extra) const {
    extra.insert(extra.begin(), {"-v", "-vm", "2", "-setetag"});
    return run(objectArgs("download", name, path, extra));
  }
};

// ---- damaged ETags ----

TEST_F(DownloadAnswersS3, DamagedEtagIsFetchedAgainOrFails) {
  struct Case {
    const char* name;
    bool multipart;  // the object in 5 MiB parts (else one PUT of 300 KiB)
    int nth;         // the first GET whose answer is damaged
    int times;       // how many GETs from there
    bool flip;       // a byte of those answers' bodies flipped too
    std::vector<std::string> extra;
    int status;
    const char* says;  // in the log
  };
  const Case cases[] = {
      {"one answer, damaged once",
       false,
       1,
       1,
       false,
       {},
       0,
       "verified against the store's digest"},
      {"one answer, damaged on every try",
       false,
       1,
       FaultRule::kAlways,
       false,
       {},
       239,
       "a damaged answer"},
      {"one answer, damaged with a flipped byte on every try",
       false,
       1,
       FaultRule::kAlways,
       true,
       {},
       239,
       "a damaged answer"},
      {"-rename, damaged on every try",
       false,
       1,
       FaultRule::kAlways,
       false,
       {"-rename"},
       239,
       "a damaged answer"},
      {"a range, damaged on every try",
       false,
       1,
       FaultRule::kAlways,
       false,
       {"-offset", "0", "-length", "307200"},
       239,
       "a damaged answer"},
      {"multipart ETag, the first answer damaged once",
       true,
       1,
       1,
       false,
       {},
       0,
       "verified against the store's digest"},
      // Known from the -m check's HeadObject: another ETag is another version.
      {"-m, the answer's ETag not the HeadObject's",
       false,
       1,
       FaultRule::kAlways,
       false,
       {"-m", "2001-02-03T04:05:06Z", "-offset", "100"},
       235,
       "the object changed during the download"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "obj" + std::to_string(n++);
    const std::string data = patternBytes(c.multipart ? 2 * 5 * kMiB + 4321 : 300 * 1024, n);
    std::vector<std::string> putOptions;
    if (c.multipart) putOptions = {"--part-size", std::to_string(5 * kMiB)};
    put(key, data, putOptions);
    const std::string etag = stampOf(key).etag;
    ASSERT_EQ(etag.front(), '"');

    FaultProxy proxy(store().endpoint());
    ASSERT_EQ(proxy.error(), "");
    FaultRule r;
    r.method = "GET";
    r.nth = c.nth;
    r.times = c.times;
    r.fault.answerHeaders = {{"ETag", damagedEtag(etag, 7)}};
    if (c.flip) {
      r.fault.kind = Fault::Kind::kFlipAnswerByte;
      r.fault.cutShare = 0.5;
    }
    proxy.addRule(r);
    throughProxy(&proxy);
    const std::string old = "the cached file before";
    const std::string path = dir_.write("cache" + std::to_string(n) + "/" + key, old);
    std::vector<std::string> extra = {"-blocksize-kib", c.multipart ? "5120" : "1024"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunOutput out = download(key, path, extra);
    throughProxy(nullptr);
    SCOPED_TRACE(out.describe() + "\n" + proxy.describe());

    EXPECT_EQ(out.status, c.status);
    EXPECT_TRUE(contains(out.err, c.says)) << "the log does not say " << c.says;
    EXPECT_TRUE(othersBeside(path).empty()) << ::testing::PrintToString(othersBeside(path));
    if (c.status == 0) {
      EXPECT_TRUE(readFile(path) == data) << "the file is not the object's bytes";
      EXPECT_EQ(stampedEtag(path), etag);
      EXPECT_GE(proxy.count("GET"), 2) << "not fetched again";
      continue;
    }
    EXPECT_EQ(stampedEtag(path), "") << "a failed download stamped its file";
    // Refused before its first byte was written.
    EXPECT_TRUE(readFile(path) == old) << "the damaged answer's bytes reached the file";
  }
}

// ---- a store that tells the lengths of an object's parts ----

// Plays, in front of the local gateway, a store that answers HEAD ?partNumber=N for an object
// of these parts (and this ETag) with the part's length, its place and the object's part count;
// `told` (when set) changes the length it tells for a part number, the places following.
struct PartTeller {
  std::vector<int64_t> sizes;
  std::string etag;
  std::function<int64_t(int part, int64_t length)> told;

  int64_t lengthTold(int part) const {
    const int64_t length = sizes[static_cast<size_t>(part - 1)];
    return told ? told(part, length) : length;
  }
  void install(FaultProxy* proxy) const {
    FaultRule rule;
    rule.method = "HEAD";
    rule.targetContains = "partNumber=";
    rule.times = FaultRule::kAlways;
    const PartTeller self = *this;
    rule.fault.editAnswer = [self](const std::string& request, std::string* head, std::string*) {
      const size_t at = request.find("partNumber=");
      const int part = std::stoi(request.substr(at + 11));
      if (part < 1 || part > static_cast<int>(self.sizes.size())) return;
      const int64_t total = std::accumulate(self.sizes.begin(), self.sizes.end(), int64_t{0});
      int64_t first = 0;
      for (int p = 1; p < part; ++p) first += self.lengthTold(p);
      const int64_t length = self.lengthTold(part);
      *head = "HTTP/1.1 206 Partial Content" + head->substr(head->find("\r\n"));
      setHeadHeader(head, "ETag", self.etag);
      setHeadHeader(head, "Content-Length", std::to_string(length));
      setHeadHeader(head, "Content-Range",
                    "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) +
                        "/" + std::to_string(total));
      setHeadHeader(head, "x-amz-mp-parts-count", std::to_string(self.sizes.size()));
    };
    proxy->addRule(rule);
  }
};

std::string joined(const std::vector<int64_t>& sizes) {
  std::string s;
  for (int64_t v : sizes) s += (s.empty() ? "" : ",") + std::to_string(v);
  return s;
}

TEST_F(DownloadAnswersS3, PartsOfTheLengthsTheStoreTells) {
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;
    std::function<int64_t(int, int64_t)> told;
    int status;
    int maxHeads;  // HEAD ?partNumber= requests of a successful download, at most
  };
  const Case cases[] = {
      {"uneven parts", {5 * kMiB + 3, 6 * kMiB, 5 * kMiB, 777}, nullptr, 0, 4},
      // Part 1 and the last show even parts: nothing more is asked.
      {"even parts", {6 * kMiB + 1, 6 * kMiB + 1, 99}, nullptr, 0, 2},
      // The first and the last as even parts would be, the ones between different: the
      // composed ETag tells, and the download starts again on the parts the store tells.
      {"uneven between even-looking ends", {6 * kMiB, 5 * kMiB, 7 * kMiB, 100}, nullptr, 0, 4},
      {"lengths that do not add up",
       {5 * kMiB + 3, 6 * kMiB, 5 * kMiB, 777},
       [](int part, int64_t length) { return part == 2 ? length - 1 : length; },
       239,
       0},
      // Even parts that make up the object's size, but are not its parts: the ETag shows it.
      {"even lengths told for uneven parts",
       {5 * kMiB + 3, 6 * kMiB, 5 * kMiB, 777},
       [](int part, int64_t length) {
         return part == 2 || part == 3 ? 5 * kMiB + 3 : part == 4 ? kMiB + 771 : length;
       },
       239,
       0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "parts" + std::to_string(n++);
    const int64_t total = std::accumulate(c.sizes.begin(), c.sizes.end(), int64_t{0});
    const std::string data = patternBytes(static_cast<size_t>(total), 40 + n);
    storeClientOk({"s3", "put", bucket_, key, "-", "--part-sizes", joined(c.sizes)}, data);
    const std::string etag = stampOf(key).etag;
    ASSERT_TRUE(etag.ends_with("-" + std::to_string(c.sizes.size()) + "\"")) << etag;

    FaultProxy proxy(store().endpoint());
    ASSERT_EQ(proxy.error(), "");
    PartTeller{c.sizes, etag, c.told}.install(&proxy);
    throughProxy(&proxy);
    const std::string old = "cached";
    const std::string path = dir_.write("cache" + std::to_string(n) + "/" + key, old);
    RunOutput out = download(key, path, {"-blocksize-kib", "1024", "-rename"});
    throughProxy(nullptr);
    SCOPED_TRACE(out.describe() + "\n" + proxy.describe());

    EXPECT_EQ(out.status, c.status);
    EXPECT_TRUE(othersBeside(path).empty()) << ::testing::PrintToString(othersBeside(path));
    if (c.status == 0) {
      EXPECT_TRUE(readFile(path) == data) << "the file is not the object's bytes";
      EXPECT_EQ(stampedEtag(path), etag);
      EXPECT_TRUE(contains(out.err, "Content of object " + key + " verified"));
      EXPECT_LE(proxy.count("HEAD", "partNumber="), c.maxHeads);
      continue;
    }
    EXPECT_TRUE(contains(out.err, "content checksum mismatch"));
    EXPECT_TRUE(readFile(path) == old) << "-rename did not keep the cached file";
    EXPECT_EQ(stampedEtag(path), "");
    EXPECT_GE(proxy.count("HEAD", "partNumber=1"), 2) << "not tried again";
  }
}

// ---- Azure range answers ----

class DownloadAnswersAzure : public AzureStoreTest {
 protected:
  std::string tag() const override { return "answers"; }
};

TEST_F(DownloadAnswersAzure, RangeAnswersFlippedOrWithoutTheirDigest) {
  struct Case {
    const char* name;
    RangeDamage damage;
    std::string range;  // the ranges whose answers are changed ("": every range)
    int times;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"a range flipped once", RangeDamage::kFlip, "bytes=65536-", 1, 0,
       "verified against the store's digest"},
      {"a range flipped on every try", RangeDamage::kFlip, "bytes=65536-", FaultRule::kAlways, 239,
       "content checksum mismatch"},
      {"a range without its Content-MD5 once", RangeDamage::kNoDigest, "bytes=65536-", 1, 0,
       "verified against the store's digest"},
      {"a range without its Content-MD5 on every try", RangeDamage::kNoDigest, "bytes=65536-",
       FaultRule::kAlways, 239, "content checksum mismatch"},
      // A service that computes no digest of a range: nothing to check against.
      {"no range with its Content-MD5", RangeDamage::kNoDigest, "", FaultRule::kAlways, 0,
       "could not be verified: the service sent no digest of a range"},
  };
  const std::string data = patternBytes(300 * 1024, 51);
  storeClientOk({"az", "put", bucket_, "blob", "-", "--block-size", "65536"}, data);
  const std::string etag = stampOf("blob").etag;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultProxy proxy(store().endpoint());
    ASSERT_EQ(proxy.error(), "");
    proxy.addRule(rangeDamageRule(c.damage, c.range, c.times));
    throughProxy(&proxy);
    const std::string path = dir_.write("cache" + std::to_string(n++) + "/blob", "cached");
    RunOutput out =
        run(objectArgs("download", "blob", path,
                       {"-v", "-vm", "2", "-setetag", "-blocksize-kib", "64", "-rename"}));
    throughProxy(nullptr);
    SCOPED_TRACE(out.describe() + "\n" + proxy.describe());

    EXPECT_TRUE(contains(proxy.describe(), c.range.empty() ? "bytes=" : c.range))
        << "the rule matched no range";
    EXPECT_EQ(out.status, c.status);
    EXPECT_TRUE(contains(out.err, c.says)) << "the log does not say " << c.says;
    EXPECT_TRUE(othersBeside(path).empty()) << ::testing::PrintToString(othersBeside(path));
    if (c.status == 0) {
      EXPECT_TRUE(readFile(path) == data) << "the file is not the blob's bytes";
      EXPECT_EQ(stampedEtag(path), etag);
    } else {
      EXPECT_TRUE(readFile(path) == "cached") << "-rename did not keep the cached file";
      EXPECT_EQ(stampedEtag(path), "");
    }
  }
}

}  // namespace
}  // namespace bf::itest
