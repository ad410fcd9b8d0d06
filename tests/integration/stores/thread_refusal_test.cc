// Transfers when the system refuses new threads: the S3 multipart upload and the Azure ranged
// download carry on with the calling thread alone, the Azure block upload fails cleanly when no
// sender can start. In every case the process lives on, and what reached the store is checked
// with the independent client.
#include <fcntl.h>
#include <unistd.h>

#include "src/errors/system_errors.h"
#include "src/platform/azure/azure_context.h"
#include "src/platform/s3/managed_upload.h"
#include "src/util/thread_start.h"
#include "src/util/unique_fd.h"
#include "tests/integration/stores/s3_test_support.h"

namespace bf::itest {
namespace {

constexpr int64_t MiB = 1024 * 1024;

bool refusedThreadStart(const Err& e) {
  auto* se = findAs<SyscallError>(e);
  return se && se->errnum() == EAGAIN && se->text().starts_with("pthread_create");
}

class S3ThreadRefusalTest : public S3BucketTest {};

TEST_F(S3ThreadRefusalTest, MultipartUploadRunsWithTheThreadsItGets) {
  const std::string body = patternBytes(static_cast<size_t>(11 * MiB + 5), 77);
  for (int allowed : {0, 1}) {
    SCOPED_TRACE("thread starts allowed: " + std::to_string(allowed));
    MemoryBody src(body);
    ManagedUploader up(client_, {5 * MiB, 10000, 4});
    UploadInput in;
    in.bucket = bucket_;
    in.key = "up" + std::to_string(allowed);
    in.body = &src;
    in.size = static_cast<int64_t>(body.size());
    UploadOutput out;
    Err e;
    {
      ThreadStartLimitForTest limit(allowed);
      e = up.upload(in, &out);
    }
    ASSERT_EQ(e, nullptr) << errText(e);
    EXPECT_FALSE(out.uploadId.empty());
    EXPECT_TRUE(storeClientOk({"s3", "get", bucket_, in.key, "-"}) == body) << "bytes differ";
  }
}

class AzureThreadRefusalTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    azure::AzureOptions o;
    o.serviceUrl = stores().azEndpoint;
    o.accountName = stores().azAccount;
    o.accountKey = stores().azKey;
    o.retry.retryDelay = std::chrono::milliseconds(20);
    Err e = azure::AzureContext::create(o, &ctx_);
    ASSERT_EQ(e, nullptr) << errText(e);
    container_ = uniqueBucketName("azthr");
    ASSERT_EQ(ctx_->createContainer(container_), nullptr);
  }
  void TearDown() override {
    if (!container_.empty()) storeClient({"az", "rb", container_});
  }

  std::shared_ptr<azure::AzureContext> ctx_;
  std::string container_;
};

TEST_F(AzureThreadRefusalTest, RangedDownloadRunsOnTheCallingThread) {
  const std::string data = patternBytes(50000, 3);
  storeClientOk({"az", "put", container_, "b", "-"}, data);
  TempDir dir;
  UniqueFd fd(::open(dir.write("out", "").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  int64_t written = -1;
  Err e;
  {
    ThreadStartLimitForTest limit(0);
    e = ctx_->downloadToFile(container_, "b", fd.get(), 0, 0, {4096, 4}, &written);
  }
  ASSERT_EQ(e, nullptr) << errText(e);
  EXPECT_EQ(written, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(readFile(dir.file("out")) == data) << "file content differs";
}

TEST_F(AzureThreadRefusalTest, BlockUploadWithoutSendersFailsAndCommitsNothing) {
  const std::string data = patternBytes(10000, 4);
  struct Case {
    const char* name;
    int allowed;
    bool wantOk;
  };
  const Case cases[] = {
      {"no sender can start", 0, false},
      {"one sender of three", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    azure::UploadOptions o;
    o.blockSize = 1000;
    o.maxInFlight = 3;
    const std::string name = std::string("up-") + std::to_string(c.allowed);
    Err e;
    {
      ThreadStartLimitForTest limit(c.allowed);
      e = ctx_->uploadStream(container_, name, azure::AzureContext::stringReader(data), o);
    }
    if (c.wantOk) {
      ASSERT_EQ(e, nullptr) << errText(e);
      EXPECT_TRUE(storeClientOk({"az", "get", container_, name, "-"}) == data);
    } else {
      EXPECT_TRUE(refusedThreadStart(e)) << errText(e);
      EXPECT_NE(storeClient({"az", "props", container_, name}).status, 0) << "a blob was committed";
    }
  }
}

}  // namespace
}  // namespace bf::itest
