// Credentials, connection reuse, concurrency, time-outs and debug output of the S3 client,
// against the local RADOS Gateway (and a local socket that never answers).
#include <thread>

#include "tests/integration/stores/s3_test_support.h"
#include "tests/support/local_server.h"

namespace bf::itest {
namespace {

class S3TransportTest : public S3BucketTest {};

TEST_F(S3TransportTest, RefusedAndMissingCredentials) {
  struct Case {
    const char* name;
    std::string access, secret;
    int status;
    const char* code;
  } cases[] = {
      {"wrong secret", storeEnv().s3AccessKey, "not-the-secret", 403, "SignatureDoesNotMatch"},
      {"unknown access key", "NOSUCHKEY", storeEnv().s3SecretKey, 403, "InvalidAccessKeyId"},
      {"anonymous on a private bucket", "ANONYMOUS", "anonymous", 403, "AccessDenied"},
  };
  for (const auto& c : cases) {
    S3Options o = rgwOptions();
    o.accessKey = c.access;
    o.secretKey = c.secret;
    auto client = makeClient(o);
    ObjectInfo info;
    Err e = client->headBucket({bucket_});
    ASSERT_NE(s3ErrorOf(e), nullptr) << c.name;
    EXPECT_EQ(s3ErrorOf(e)->httpStatus(), c.status) << c.name;
    e = client->putObject({bucket_, "k", {}, "", nullptr, 0, "x"}, nullptr);
    ASSERT_NE(s3ErrorOf(e), nullptr) << c.name;
    EXPECT_EQ(s3ErrorOf(e)->code(), c.code) << c.name;
    EXPECT_EQ(s3ErrorOf(e)->httpStatus(), c.status) << c.name;
  }

  // Empty static keys are refused before anything is sent.
  for (auto [a, s] : {std::pair<std::string, std::string>{"", storeEnv().s3SecretKey},
                      {storeEnv().s3AccessKey, ""}}) {
    S3Options o = rgwOptions();
    o.accessKey = a;
    o.secretKey = s;
    auto client = makeClient(o);
    Err e = client->headBucket({bucket_});
    ASSERT_NE(s3ErrorOf(e), nullptr);
    EXPECT_TRUE(s3ErrorOf(e)->emptyCredentials());
    EXPECT_EQ(s3ErrorOf(e)->httpStatus(), 0);
    EXPECT_EQ(client->connectionsOpened(), 0);
  }
}

TEST_F(S3TransportTest, SequentialRequestsReuseConnections) {
  auto client = makeClient(rgwOptions());
  put("k", "v");
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    ObjectInfo info;
    ASSERT_EQ(client->headObject({bucket_, "k"}, &info), nullptr);
  }
  EXPECT_GE(client->connectionsOpened(), 1);
  EXPECT_LE(client->connectionsOpened(), 2) << "of " << kRequests << " requests";
}

TEST_F(S3TransportTest, OneSessionServesManyThreads) {
  constexpr int kThreads = 8, kEach = 6;
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string key = "t" + std::to_string(t) + "/" + std::to_string(i);
        std::string body = patternBytes(1000 + static_cast<size_t>(t * 100 + i), t * 100 + i);
        if (client_->putObject({bucket_, key, {}, "", nullptr, 0, body}, nullptr)) continue;
        std::string got;
        ObjectInfo info;
        Err e = client_->getObject(
            {bucket_, key, "", std::nullopt},
            [&](const char* d, size_t n) -> Err {
              got.append(d, n);
              return nullptr;
            },
            &info);
        if (!e && got == body) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, kThreads * kEach);
  EXPECT_LE(client_->connectionsOpened(), kThreads + 1);
}

TEST(S3TransportNoStore, ResponseHeaderTimeoutAgainstSilentSocket) {
  bf::testing::LocalServer silent(nullptr);
  S3Options o;
  o.endpoint = silent.url("");
  o.accessKey = "AK";
  o.secretKey = "SK";
  o.responseHeaderTimeoutSec = 1;
  o.maxRetries = 1;
  int waits = 0;
  o.sleep = [&](std::chrono::milliseconds) { ++waits; };
  std::shared_ptr<S3Client> client;
  ASSERT_EQ(S3Client::create(o, &client), nullptr);
  Err e = client->headBucket({"b"});
  ASSERT_NE(s3ErrorOf(e), nullptr);
  EXPECT_EQ(s3ErrorOf(e)->code(), "RequestError");
  EXPECT_EQ(s3ErrorOf(e)->httpStatus(), 0);
  EXPECT_NE(e->text().find("timeout awaiting response headers"), std::string::npos) << e->text();
  EXPECT_EQ(waits, 1) << "a time-out is retried";
  EXPECT_EQ(silent.seen().size(), 2u);
}

TEST_F(S3TransportTest, HttpDebugShowsExchangesWithoutSecrets) {
  std::string out;
  S3Options o = rgwOptions();
  o.httpDebug = true;
  o.debugOut = [&](const std::string& t) { out += t; };
  auto client = makeClient(o);
  ASSERT_EQ(
      client->putObject({bucket_, "dbg", {{"note", "hello"}}, "", nullptr, 0, "<body/>"}, nullptr),
      nullptr);
  ObjectInfo info;
  EXPECT_NE(client->headObject({bucket_, "nope"}, &info), nullptr);
  EXPECT_NE(out.find("> PUT /" + bucket_ + "/dbg HTTP/1.1"), std::string::npos) << out;
  EXPECT_NE(out.find("< HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(out.find("< HTTP/1.1 404"), std::string::npos);
  EXPECT_NE(out.find("Authorization: [REDACTED]"), std::string::npos);
  EXPECT_EQ(out.find("Signature="), std::string::npos) << out;
  EXPECT_EQ(out.find(storeEnv().s3SecretKey), std::string::npos) << out;
}

}  // namespace
}  // namespace bf::itest
