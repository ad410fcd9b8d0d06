// Stamping of cached files on both stores: the exact helper command lines (recorded by the
// stand-in helpers), the truncation of Azure files below -file-size, and failures.
#include "src/ops/s3/stamping.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>

#include "src/connections/request_connection.h"
#include "src/errors/transfer_error.h"
#include "src/ops/azure/stamping.h"
#include "src/ops/common/stamp_time.h"
#include "src/request/operations.h"
#include "tests/integration/support/itest.h"
#include "tests/integration/support/json_value.h"
#include "tests/integration/support/test_values.h"
#include "tests/support/scoped_env.h"

namespace bf::itest {
namespace {

struct StampCase {
  const char* name;
  bool verbose;
  int64_t snapDirLen, mappedDirLen;
  int64_t operation;
  std::string wantPrefix;  // arguments before -G, as recorded
};

class Stamping : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    helperDir_.emplace("BLOBFERRY_HELPER_DIR", helpersDir());
    helperLog_.emplace("BLOBFERRY_HELPER_LOG", dir_.file("helper.log"));
  }

  config request(const std::string& bucket, const std::string& object, bool az) {
    config c{};
    c.endPoint = az ? stores().azEndpoint : stores().s3Endpoint;
    c.region = stores().s3Region;
    c.maxRetries = 3;
    c.responseHeaderTimeout = 120;
    c.partSizeKib = 8192;
    c.mode = "full";
    c.az = az;
    c.setetag = true;
    c.bucketName = bucket;
    c.objectName = object;
    c.filePath = dir_.file("cache/" + object);
    c.elogInfo = std::make_shared<ErrorLogInfo>();
    c.elogInfo->ReqIdStr = "77";
    c.keyInfo = std::make_shared<keyinfo>();
    c.keyInfo->accessKey = az ? stores().azAccount : stores().s3AccessKey;
    c.keyInfo->secretKey = az ? stores().azKey : stores().s3SecretKey;
    return c;
  }

  // The recorded helper lines since the last call.
  std::vector<std::string> takeHelperLines() {
    std::string all = readFileIfAny(dir_.file("helper.log"));
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(all.substr(start, nl - start));
    }
    std::remove(dir_.file("helper.log").c_str());
    return lines;
  }

  static std::string readFileIfAny(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? readFile(path) : std::string();
  }

  // The routines run in this process: the stamp time is that of this process's zone.
  static std::string stampOf(const std::string& isoTime) {
    return localStampTime(utcSeconds(isoTime));
  }

  TempDir dir_;
  // The stand-in helpers and their log, for the routines called in this process.
  std::optional<testutil::ScopedEnv> helperDir_, helperLog_;
};

const StampCase kCases[] = {
    {"plain", false, 0, 0, kOpDownload, ""},
    {"verbose", true, 0, 0, kOpDownload, "\"-Q\" \"77\" "},
    {"-M without -R is dropped", false, 0, 9, kOpDownload, ""},
    {"-R without -M", false, 4, 0, kOpDownload, "\"-R\" \"4\" \"-L\" \"LEN\" "},
    {"-R with negative -M", false, 4, -2, kOpDownload, "\"-R\" \"4\" \"-L\" \"LEN\" "},
    {"-R and -M", true, 4, 9, kOpDownload,
     "\"-Q\" \"77\" \"-R\" \"4\" \"-L\" \"LEN\" \"-M\" \"9\" "},
    {"downloadall adds -H", false, 0, 0, kOpDownloadAll, "\"-H\" "},
};

std::string expandLen(std::string s, int64_t len) {
  size_t p = s.find("LEN");
  if (p != std::string::npos) s.replace(p, 3, std::to_string(len));
  return s;
}

TEST_F(Stamping, S3CommandLines) {
  const std::string bucket = uniqueBucketName("stamp");
  storeClientOk({"s3", "mb", bucket});
  storeClientOk({"s3", "put", bucket, "d1/obj", "-"}, "0123456789");
  auto head = JsonValue::parse(storeClientOk({"s3", "head", bucket, "d1/obj"}));
  ASSERT_TRUE(head);
  const std::string etag = head->str("etag");
  const std::string stamp = stampOf(head->str("lastModified"));

  for (const auto& k : kCases) {
    config c = request(bucket, "d1/obj", false);
    dir_.write("cache/d1/obj", "0123456789");
    c.elogInfo->VerboseFlag = k.verbose;
    c.elogInfo->VerboseMode = -1;  // verbose for the helper flags, but no trace lines
    c.snapDirLen = k.snapDirLen;
    c.mappedDirLen = k.mappedDirLen;
    c.operation = k.operation;
    RequestConnection conn;
    ASSERT_EQ(obtainConnection(c, &conn), nullptr);
    takeHelperLines();
    Err e = setETagAndFileTime(c, conn);
    ASSERT_EQ(e, nullptr) << k.name << ": " << errText(e);
    std::vector<std::string> lines = takeHelperLines();
    ASSERT_EQ(lines.size(), 1u) << k.name;
    int64_t len = static_cast<int64_t>(c.filePath.size() - c.objectName.size());
    std::string want = "nodeforge " + expandLen(k.wantPrefix, len) + "\"-G\" \"-m\" \"" + stamp +
                       "\" \"-E\" \"" + goQuote(etag).substr(1, goQuote(etag).size() - 2) +
                       "\" \"-P\" \"" + dir_.file("cache/d1") + "\" \"-K\" \"obj\" stdin=0";
    EXPECT_EQ(lines[0], want) << k.name;
  }

  // -setetag off: no request, no helper.
  config off = request(bucket, "d1/obj", false);
  off.setetag = false;
  RequestConnection conn;
  ASSERT_EQ(obtainConnection(off, &conn), nullptr);
  EXPECT_EQ(setETagAndFileTime(off, conn), nullptr);
  EXPECT_TRUE(takeHelperLines().empty());

  // A missing object: "Unable to head object" with the file path, 136, no helper run.
  config missing = request(bucket, "d1/none", false);
  Err e = setETagAndFileTime(missing, conn);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(exitStatusOf(e), 136) << e->text();
  EXPECT_NE(e->text().find("Unable to head object " + missing.filePath), std::string::npos);
  EXPECT_TRUE(takeHelperLines().empty());
  storeClientOk({"s3", "rb", bucket, "--force"});
}

TEST_F(Stamping, AzureTruncatesBelowFileSizeAndStamps) {
  const std::string container = uniqueBucketName("azstamp");
  storeClientOk({"az", "mb", container});
  storeClientOk({"az", "put", container, "blob", "-"}, "0123456789");
  auto props = JsonValue::parse(storeClientOk({"az", "props", container, "blob"}));
  ASSERT_TRUE(props);
  const std::string stamp = stampOf(props->str("lastModified"));

  struct SizeCase {
    int64_t fileSize;
    size_t wantLength;
  } sizes[] = {{20, 10}, {0, 20}, {10, 20}};
  for (const auto& s : sizes) {
    config c = request(container, "blob", true);
    c.fileSize = s.fileSize;
    dir_.write("cache/blob", std::string(20, 'x'));
    RequestConnection conn;
    ASSERT_EQ(obtainConnection(c, &conn), nullptr);
    takeHelperLines();
    Err e = azSetETagAndFileTime(c, conn);
    ASSERT_EQ(e, nullptr) << errText(e);
    struct stat st;
    ASSERT_EQ(::stat(c.filePath.c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), s.wantLength) << "-file-size " << s.fileSize;
    std::vector<std::string> lines = takeHelperLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"-G\" \"-m\" \"" + stamp + "\" \"-E\" \""), std::string::npos)
        << lines[0];
  }

  // A helper that fails: BrevError "Unable to exec nodeforge" with the helper's status.
  TempDir fake;
  std::string script = fake.write("nodeforge", "#!/bin/sh\nexit 7\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  testutil::ScopedEnv failingHelper("BLOBFERRY_HELPER_DIR", fake.path());
  config c = request(container, "blob", true);
  RequestConnection conn;
  ASSERT_EQ(obtainConnection(c, &conn), nullptr);
  Err e = azSetETagAndFileTime(c, conn);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(exitStatusOf(e), 7);
  EXPECT_NE(e->text().find("\"Unable to exec nodeforge\""), std::string::npos) << e->text();
  storeClientOk({"az", "rb", container});
}

}  // namespace
}  // namespace bf::itest
