// Shared pieces of the S3 client's store tests: a session on the local RADOS Gateway, a bucket
// per test (removed with its objects afterwards) and a recording positioned writer. Test bodies
// come from patternBytes (test_values.h).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/errors/store_errors.h"
#include "src/platform/object_types.h"
#include "src/platform/s3/body_sources.h"
#include "src/platform/s3/s3_client.h"
#include "tests/integration/support/itest.h"
#include "tests/integration/support/json_value.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {

inline S3Options rgwOptions() {
  S3Options o;
  o.endpoint = storeEnv().s3Endpoint;
  o.region = storeEnv().s3Region.empty() ? "us-east-1" : storeEnv().s3Region;
  o.accessKey = storeEnv().s3AccessKey;
  o.secretKey = storeEnv().s3SecretKey;
  o.sleep = [](std::chrono::milliseconds) {};
  // BF_TEST_HTTP_DEBUG=1 shows the (redacted) exchanges when a test needs a closer look.
  o.httpDebug = getenv("BF_TEST_HTTP_DEBUG") != nullptr;
  return o;
}

inline std::shared_ptr<S3Client> makeClient(const S3Options& o) {
  std::shared_ptr<S3Client> c;
  Err e = S3Client::create(o, &c);
  EXPECT_EQ(e, nullptr) << errText(e);
  return c;
}

inline const S3Error* s3ErrorOf(const Err& e) { return findAs<S3Error>(e); }

// Records every WriteAt: checks that no byte arrives twice and keeps the runs in call order.
class RecordingWriter : public PositionedWriter {
 public:
  struct Run {
    int64_t off;
    size_t n;
  };
  Err WriteAt(const char* data, size_t n, int64_t off) override {
    std::lock_guard<std::mutex> g(mu_);
    if (static_cast<size_t>(off) + n > data_.size()) {
      data_.resize(static_cast<size_t>(off) + n);
      seen_.resize(data_.size());
    }
    for (size_t i = 0; i < n; ++i) {
      if (seen_[static_cast<size_t>(off) + i]) ++duplicates_;
      seen_[static_cast<size_t>(off) + i] = true;
    }
    std::memcpy(data_.data() + off, data, n);
    runs_.push_back({off, n});
    return nullptr;
  }
  std::string data() const {
    std::lock_guard<std::mutex> g(mu_);
    return data_;
  }
  int duplicates() const { return duplicates_; }
  std::vector<Run> runs() const {
    std::lock_guard<std::mutex> g(mu_);
    return runs_;
  }

 private:
  mutable std::mutex mu_;
  std::string data_;
  std::vector<bool> seen_;
  std::vector<Run> runs_;
  int duplicates_ = 0;
};

// A test with its own bucket, made with the client under test and removed (with everything in
// it) by the independent client.
class S3BucketTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    client_ = makeClient(rgwOptions());
    ASSERT_NE(client_, nullptr);
    bucket_ = uniqueBucketName("s3c");
    Err e = client_->createBucket({bucket_, ""});
    ASSERT_EQ(e, nullptr) << errText(e);
  }
  void TearDown() override {
    if (!bucket_.empty()) storeClient({"s3", "rb", bucket_, "--force"});
  }

  std::string put(const std::string& key, const std::string& body, Metadata md = {}) {
    PutObjectInput in;
    in.bucket = bucket_;
    in.key = key;
    in.bodyData = body;
    in.metadata = std::move(md);
    PutObjectOutput out;
    Err e = client_->putObject(in, &out);
    EXPECT_EQ(e, nullptr) << errText(e);
    return out.etag;
  }

  std::shared_ptr<S3Client> client_;
  std::string bucket_;
};

}  // namespace bf::itest
