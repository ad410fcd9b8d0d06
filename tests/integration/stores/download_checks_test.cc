// The end-to-end content check of "download" on both stores, through a fault-injecting proxy
// that flips one byte of an answer body: a flipped byte on one try is fetched again and the run
// ends with the object's exact bytes; a byte flipped on every try fails the run with 239, with
// nothing stamped, the old file kept under -rename and no temporary file left behind. With
// BLOBFERRY_CONTENT_CHECKS=off nothing is checked: the flipped byte reaches the file.
//
// The objects: on S3 one stored by a single PUT (its ETag is its MD5, checked over ranges that
// complete out of order) and one stored in three 5 MiB parts (its ETag composed from the parts'
// digests); on Azure a blob stored by one Put Blob (it has a Content-MD5) and one committed from
// blocks (it has none: each range is checked against the digest the service sends for it).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/stores/downloadall_fixture.h"
#include "tests/integration/stores/store_ops_fixture.h"
#include "tests/integration/support/fault_proxy.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {
namespace {

namespace fs = std::filesystem;

enum class Object {
  kS3SinglePut,   // 300 KiB by one PUT: a plain MD5 ETag; 64 KiB download ranges
  kS3Multipart,   // 11 MiB in 5 MiB parts: "<md5>-3"; download ranges of the part size
  kAzWithMd5,     // 300 KiB by one Put Blob: Content-MD5; 64 KiB ranges
  kAzBlocksOnly,  // 300 KiB committed from 64 KiB blocks: no Content-MD5; 64 KiB ranges
};

enum class Flip {
  kNone,
  kFirstAnswerOnce,  // the first GET's body
  kLaterAnswerOnce,  // the body of the GET after it
  kEveryAnswer,
};

struct Case {
  const char* name;
  Object object;
  Flip flip;
  bool rename = false;
  bool checksOff = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr size_t kSmall = 300 * 1024;
constexpr size_t kPart = 5 * 1024 * 1024;
constexpr size_t kMultipart = 2 * kPart + 123457;

const Case kCases[] = {
    {"S3SinglePutClean", Object::kS3SinglePut, Flip::kNone},
    {"S3SinglePutFirstOnce", Object::kS3SinglePut, Flip::kFirstAnswerOnce},
    {"S3SinglePutLaterOnce", Object::kS3SinglePut, Flip::kLaterAnswerOnce},
    {"S3SinglePutEvery", Object::kS3SinglePut, Flip::kEveryAnswer},
    {"S3SinglePutEveryRename", Object::kS3SinglePut, Flip::kEveryAnswer, true},
    {"S3MultipartClean", Object::kS3Multipart, Flip::kNone},
    {"S3MultipartFirstOnce", Object::kS3Multipart, Flip::kFirstAnswerOnce},
    {"S3MultipartLaterOnce", Object::kS3Multipart, Flip::kLaterAnswerOnce},
    {"S3MultipartEvery", Object::kS3Multipart, Flip::kEveryAnswer},
    {"S3MultipartEveryRename", Object::kS3Multipart, Flip::kEveryAnswer, true},
    {"S3MultipartChecksOff", Object::kS3Multipart, Flip::kLaterAnswerOnce, false, true},
    {"AzWithMd5Clean", Object::kAzWithMd5, Flip::kNone},
    {"AzWithMd5LaterOnce", Object::kAzWithMd5, Flip::kLaterAnswerOnce},
    {"AzWithMd5Every", Object::kAzWithMd5, Flip::kEveryAnswer},
    {"AzWithMd5EveryRename", Object::kAzWithMd5, Flip::kEveryAnswer, true},
    {"AzBlocksOnlyClean", Object::kAzBlocksOnly, Flip::kNone},
    {"AzBlocksOnlyFirstOnce", Object::kAzBlocksOnly, Flip::kFirstAnswerOnce},
    {"AzBlocksOnlyEvery", Object::kAzBlocksOnly, Flip::kEveryAnswer},
    {"AzBlocksOnlyEveryRename", Object::kAzBlocksOnly, Flip::kEveryAnswer, true},
    {"AzBlocksOnlyChecksOff", Object::kAzBlocksOnly, Flip::kFirstAnswerOnce, false, true},
};

bool onAzure(Object o) { return o == Object::kAzWithMd5 || o == Object::kAzBlocksOnly; }

class DownloadChecks : public StoreOpsTest, public ::testing::WithParamInterface<Case> {
 protected:
  const StoreKind& store() const override {
    return onAzure(GetParam().object) ? kAzureStore : kS3Store;
  }
  std::string tag() const override { return "checks"; }

  // Puts the case's object as "obj" and returns its bytes.
  std::string putObject() const {
    const Object o = GetParam().object;
    const std::string data = patternBytes(o == Object::kS3Multipart ? kMultipart : kSmall, 7);
    std::vector<std::string> a = {store().client, "put", bucket_, "obj", "-"};
    if (o == Object::kS3Multipart) a.insert(a.end(), {"--part-size", std::to_string(kPart)});
    if (o == Object::kAzBlocksOnly) a.insert(a.end(), {"--block-size", "65536"});
    storeClientOk(a, data);
    return data;
  }
};

TEST_P(DownloadChecks, ExactBytesOr239) {
  const Case& c = GetParam();
  const std::string data = putObject();
  const std::string etag = stampOf("obj").etag;
  ASSERT_FALSE(etag.empty());
  if (c.object == Object::kAzWithMd5 || c.object == Object::kAzBlocksOnly) {
    std::optional<JsonValue> p = props("obj");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->str("contentMD5").empty(), c.object == Object::kAzBlocksOnly)
        << "the blob's Content-MD5 is not what the case needs";
  }

  FaultProxy proxy(store().endpoint());
  ASSERT_EQ(proxy.error(), "");
  if (c.flip != Flip::kNone) {
    FaultRule r;
    r.method = "GET";
    r.nth = c.flip == Flip::kLaterAnswerOnce ? 2 : 1;
    r.times = c.flip == Flip::kEveryAnswer ? FaultRule::kAlways : 1;
    r.fault.kind = Fault::Kind::kFlipAnswerByte;
    r.fault.cutShare = 0.5;
    proxy.addRule(r);
  }
  throughProxy(&proxy);

  TempDir tmp;
  const std::string path = tmp.file("cache/obj.bin");
  const std::string old = "the cached file before the download";
  tmp.write("cache/obj.bin", old);
  const std::string partKib = c.object == Object::kS3Multipart ? "5120" : "64";
  std::vector<std::string> extra = {"-v", "-vm", "2", "-blocksize-kib", partKib, "-setetag"};
  if (c.rename) extra.push_back("-rename");
  RunOptions o;
  o.env = {{"BLOBFERRY_CONTENT_CHECKS", c.checksOff ? "off" : "on"}};
  RunOutput r = run(objectArgs("download", "obj", path, extra), {}, o);
  SCOPED_TRACE(r.describe() + "\n" + proxy.describe());

  std::vector<std::string> others;
  for (const auto& e : fs::directory_iterator(tmp.file("cache"))) {
    if (e.path().filename() != "obj.bin") others.push_back(e.path().filename());
  }
  EXPECT_TRUE(others.empty()) << "left in the directory: " << ::testing::PrintToString(others);
  const std::string got = readFile(path);
  const std::string stamp = stampedEtag(path);

  if (c.checksOff) {
    // Nothing checked: the flipped byte is in the file, and no request asked for a digest.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_FALSE(got == data) << "the flipped byte did not reach the file";
    EXPECT_EQ(proxy.count("HEAD", "partNumber="), 0);
    EXPECT_TRUE(contains(r.err + r.out, "could not be verified: content checks are off"));
    return;
  }
  if (c.flip == Flip::kEveryAnswer) {
    EXPECT_EQ(r.status, 239);
    EXPECT_TRUE(contains(r.err + r.out, "content checksum mismatch")) << "no mismatch named";
    EXPECT_EQ(stamp, "") << "a failed download stamped its file";
    if (c.rename) {
      EXPECT_EQ(got, old) << "-rename did not keep the old file";
    }
    return;
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(got == data) << "the file's " << got.size() << " bytes are not the object's";
  EXPECT_EQ(stamp, etag);
  EXPECT_TRUE(contains(r.err + r.out, "Content of object obj verified")) << "not verified";
}

INSTANTIATE_TEST_SUITE_P(Both, DownloadChecks, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The bulk download goes through the same download routine: an entry whose bytes arrive flipped
// on every try is counted failed, for the mismatch; the next run without faults brings it in,
// stamped with the object's ETag.
class DownloadAllChecks : public DownloadAllFixture<StoreParamTest> {};

TEST_P(DownloadAllChecks, FlippedEntryFailsThenComesInExact) {
  const std::string data = patternBytes(kSmall, 3);
  put("a", data);
  const std::string list = dir_.write("list.txt", "a\n");
  {
    FaultProxy proxy(store().endpoint());
    ASSERT_EQ(proxy.error(), "");
    FaultRule rule;
    rule.method = "GET";
    rule.times = FaultRule::kAlways;
    rule.fault.kind = Fault::Kind::kFlipAnswerByte;
    rule.fault.cutShare = 0.5;
    proxy.addRule(rule);
    throughProxy(&proxy);
    RunOutput r =
        download({"-list-file", list, "-blocksize-kib", "64", "-setetag", "-v", "-vm", "1"});
    throughProxy(nullptr);
    EXPECT_TRUE(contains(r.out, progressLine(0, 1, 1, 0, 0) + kDone)) << r.describe();
    EXPECT_TRUE(contains(r.err, "content checksum mismatch")) << r.describe();
  }
  RunOutput r = download({"-list-file", list, "-blocksize-kib", "64", "-setetag"});
  EXPECT_TRUE(contains(r.out, progressLine(1, 1, 0, 0, kSmall) + kDone)) << r.describe();
  EXPECT_TRUE(readFile(cache("a")) == data);
  EXPECT_EQ(stampedEtag(cache("a")), stampOf("a").etag);
}

BF_INSTANTIATE_ON_BOTH_STORES(DownloadAllChecks);

}  // namespace
}  // namespace bf::itest
