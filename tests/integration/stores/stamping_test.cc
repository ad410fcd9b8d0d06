// Stamping of cached files on both stores: the exact helper command lines (recorded by the
// stand-in helpers), the checks of the stamp step around the helper run, and failures.
#include "src/ops/s3/stamping.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "src/connections/request_connection.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/entry_snapshot.h"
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

  // The stamp target of the entry that path names now.
  static StampTarget targetOf(const std::string& path) {
    StampTarget t;
    t.path = path;
    EXPECT_EQ(readEntrySnapshot(path, AT_FDCWD, &t.entry), nullptr) << path;
    return t;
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
    Err e = setETagAndFileTime(c, conn, targetOf(c.filePath));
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
  dir_.write("cache/d1/obj", "0123456789");
  EXPECT_EQ(setETagAndFileTime(off, conn, targetOf(off.filePath)), nullptr);
  EXPECT_TRUE(takeHelperLines().empty());

  // A missing object: "Unable to head object" with the file path, 136, no helper run.
  config missing = request(bucket, "d1/none", false);
  dir_.write("cache/d1/none", "x");
  Err e = setETagAndFileTime(missing, conn, targetOf(missing.filePath));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(exitStatusOf(e), 136) << e->text();
  EXPECT_NE(e->text().find("Unable to head object " + missing.filePath), std::string::npos);
  EXPECT_TRUE(takeHelperLines().empty());
  storeClientOk({"s3", "rb", bucket, "--force"});
}

TEST_F(Stamping, AzureStampsAndReportsAFailingHelper) {
  const std::string container = uniqueBucketName("azstamp");
  storeClientOk({"az", "mb", container});
  storeClientOk({"az", "put", container, "blob", "-"}, "0123456789");
  auto props = JsonValue::parse(storeClientOk({"az", "props", container, "blob"}));
  ASSERT_TRUE(props);
  const std::string stamp = stampOf(props->str("lastModified"));

  config c = request(container, "blob", true);
  dir_.write("cache/blob", "0123456789");
  RequestConnection conn;
  ASSERT_EQ(obtainConnection(c, &conn), nullptr);
  takeHelperLines();
  Err e = azSetETagAndFileTime(c, conn, targetOf(c.filePath));
  ASSERT_EQ(e, nullptr) << errText(e);
  std::vector<std::string> lines = takeHelperLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"-G\" \"-m\" \"" + stamp + "\" \"-E\" \""), std::string::npos)
      << lines[0];

  // A helper that fails: BrevError "Unable to exec nodeforge" with the helper's status.
  TempDir fake;
  std::string script = fake.write("nodeforge", "#!/bin/sh\nexit 7\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  testutil::ScopedEnv failingHelper("BLOBFERRY_HELPER_DIR", fake.path());
  e = azSetETagAndFileTime(c, conn, targetOf(c.filePath));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(exitStatusOf(e), 7);
  EXPECT_NE(e->text().find("\"Unable to exec nodeforge\""), std::string::npos) << e->text();
  storeClientOk({"az", "rb", container});
}

// The stamp step on both stores: a stamp lands only on the entry the request read or wrote, as
// it was, and names only the version the request wrote or read. An entry changed before the
// helper runs is never stamped; one renamed over the path while the helper runs has its stamp
// taken back (stamped again with an empty ETag) and the request fails.
TEST_F(Stamping, StampsOnlyTheEntryAsReadWithTheVersionExpected) {
  struct Case {
    const char* name;
    // Changes the entry after its snapshot and before the stamp step ("" path: none).
    std::function<void(const std::string& path)> before;
    // A nodeforge wrapper's action before the real stand-in runs ("": none).
    std::string duringHelper;
    bool otherEtag;  // the request expects another version than the object has
    int wantStatus;  // 0: stamped
    size_t wantHelperRuns;
  };
  auto write = [](const std::string& text) {
    return [text](const std::string& path) {
      std::FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(text.c_str(), f);
      std::fclose(f);
    };
  };
  const std::vector<Case> cases = {
      {"unchanged", nullptr, "", false, 0, 1},
      {"rewritten with the same size", write("abcdefghij"), "", false, 134, 0},
      {"rewritten, its times set back",
       [&](const std::string& path) {
         struct stat st {};
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         write("abcdefghij")(path);
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       "", false, 134, 0},
      {"another file renamed over it",
       [&](const std::string& path) {
         write("0123456789")(path + ".new");
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       },
       "", false, 134, 0},
      {"a link put in its place",
       [](const std::string& path) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::symlink("elsewhere", path.c_str()), 0);
       },
       "", false, 134, 0},
      {"another version expected", nullptr, "", true, 235, 0},
      {"another file renamed over it while the helper runs", nullptr,
       "p=\"${@: -1}\"; d=\"${@: -3:1}\"; echo other > \"$d/$p.x\"; mv \"$d/$p.x\" \"$d/$p\"",
       false, 134, 2},
  };
  for (bool az : {false, true}) {
    const std::string bucket = uniqueBucketName("stampstep");
    const std::string client = az ? "az" : "s3";
    storeClientOk({client, "mb", bucket});
    storeClientOk({client, "put", bucket, "obj", "-"}, "0123456789");
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(az ? "azure: " : "s3: ") + k.name);
      config c = request(bucket, "obj", az);
      dir_.write("cache/obj", "0123456789");
      StampTarget t = targetOf(c.filePath);
      if (k.before) k.before(c.filePath);
      std::optional<TempDir> wrapper;
      std::optional<testutil::ScopedEnv> wrapped;
      if (!k.duringHelper.empty()) {
        // Runs its action on the first stamp only, then the real stand-in.
        wrapper.emplace();
        const std::string once = wrapper->file("done");
        std::string script = wrapper->write(
            "nodeforge", "#!/bin/bash\nif [ ! -e " + once + " ]; then touch " + once + "; " +
                             k.duringHelper + "; fi\nexec " + helpersDir() + "/nodeforge \"$@\"\n");
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        wrapped.emplace("BLOBFERRY_HELPER_DIR", wrapper->path());
      }
      RequestConnection conn;
      ASSERT_EQ(obtainConnection(c, &conn), nullptr);
      takeHelperLines();
      const std::string expected = k.otherEtag ? "\"0123456789abcdef0123456789abcdef\"" : "";
      Err e = az ? azSetETagAndFileTime(c, conn, t, expected)
                 : setETagAndFileTime(c, conn, t, expected);
      EXPECT_EQ(exitStatusOf(e), k.wantStatus) << errText(e);
      std::vector<std::string> lines = takeHelperLines();
      EXPECT_EQ(lines.size(), k.wantHelperRuns);
      if (lines.size() == 2) {
        // The stamp taken back: the same form with an empty ETag.
        EXPECT_NE(lines[1].find("\"-E\" \"\" \"-P\""), std::string::npos) << lines[1];
      }
    }
    storeClientOk(az ? std::vector<std::string>{"az", "rb", bucket}
                     : std::vector<std::string>{"s3", "rb", bucket, "--force"});
  }
}

}  // namespace
}  // namespace bf::itest
