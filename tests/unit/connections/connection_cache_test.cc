// The process-wide connection caches: identity, reuse, replacement and dropping.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "src/connections/azure_contexts.h"
#include "src/connections/request_connection.h"
#include "src/connections/s3_sessions.h"
#include "src/errors/store_errors.h"
#include "src/errors/transfer_error.h"
#include "src/platform/http/http_error.h"
#include "src/platform/s3/s3_client.h"

namespace bf {
namespace {

config requestFor(const std::string& endpoint, const std::string& ak, const std::string& sk) {
  config c{};
  c.endPoint = endpoint;
  c.region = "us-east-1";
  c.maxRetries = 3;
  c.partSizeKib = 8192;
  c.responseHeaderTimeout = 120;
  c.elogInfo = std::make_shared<ErrorLogInfo>();
  c.keyInfo = std::make_shared<keyinfo>();
  c.keyInfo->accessKey = ak;
  c.keyInfo->secretKey = sk;
  return c;
}

TEST(S3Sessions, IdentityDecidesReuse) {
  config a = requestFor("http://127.0.0.1:1/ident", "ak", "sk");
  S3Session first, again;
  ASSERT_EQ(getSession(a, &first), nullptr);
  ASSERT_EQ(getSession(a, &again), nullptr);
  EXPECT_EQ(first.get(), again.get());

  // Settings outside the identity come from the request that created the session.
  config otherRegion = a;
  otherRegion.region = "eu-west-1";
  otherRegion.useVirtualHostBucket = true;
  S3Session same;
  ASSERT_EQ(getSession(otherRegion, &same), nullptr);
  EXPECT_EQ(same.get(), first.get());
  EXPECT_EQ(same->options().region, "us-east-1");

  struct Variant {
    const char* name;
    void (*change)(config&);
  } variants[] = {
      {"endpoint", [](config& c) { c.endPoint += "/x"; }},
      {"access key", [](config& c) { c.keyInfo->accessKey = "ak2"; }},
      {"secret key", [](config& c) { c.keyInfo->secretKey = "sk2"; }},
      {"session token", [](config& c) { c.keyInfo->sessToken = "tok"; }},
      {"certificate checks", [](config& c) { c.disableSSLVerify = true; }},
  };
  for (const auto& v : variants) {
    config c = a;
    c.keyInfo = std::make_shared<keyinfo>(*a.keyInfo);
    v.change(c);
    S3Session s;
    ASSERT_EQ(getSession(c, &s), nullptr) << v.name;
    EXPECT_NE(s.get(), first.get()) << v.name;
  }
}

// A request's log lines, debug lines included, in a file of its own.
class LoggedRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() /
             ("connections-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log"))
                .string();
    std::filesystem::remove(path_);
  }
  void TearDown() override { std::filesystem::remove(path_); }
  config logged(config c) const {
    c.elogInfo = std::make_shared<ErrorLogInfo>();
    c.elogInfo->LogFileEnabled = true;
    c.elogInfo->Logfile = path_;
    c.elogInfo->VerboseFlag = true;
    return c;
  }
  std::string log() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string path_;
};

// Region and addressing stay those of the request that created the session; a request that
// asks for others gets the session all the same, and a debug line that says what it works with.
TEST_F(LoggedRequest, SessionReusedWithOtherRegionOrAddressingSaysSo) {
  const config first = logged(requestFor("http://127.0.0.1:1/settings", "ak", "sk"));
  S3Session created;
  ASSERT_EQ(getSession(first, &created), nullptr);
  struct Case {
    const char* name;
    std::string region;
    bool vhb;
    std::string line;  // expected in the log; empty: no such line
  };
  const std::vector<Case> cases = {
      {"same settings", "us-east-1", false, ""},
      {"other region", "eu-west-1", false,
       "has region us-east-1 and path-style addressing; this request's region eu-west-1 and "
       "path-style addressing are not used"},
      {"virtual-hosted", "us-east-1", true,
       "has region us-east-1 and path-style addressing; this request's region us-east-1 and "
       "virtual-hosted addressing are not used"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove(path_);
    config c = logged(first);
    c.region = k.region;
    c.useVirtualHostBucket = k.vhb;
    S3Session s;
    ASSERT_EQ(getSession(c, &s), nullptr);
    EXPECT_EQ(s.get(), created.get());
    EXPECT_EQ(s->options().region, "us-east-1");
    EXPECT_FALSE(s->options().virtualHostedStyle);
    if (k.line.empty()) {
      EXPECT_EQ(log(), "");
    } else {
      EXPECT_NE(log().find("The cached session of this endpoint and these keys " + k.line),
                std::string::npos)
          << log();
    }
  }
  deleteSession(first);
}

// Every failure that drops the session writes the same fixed line; the debug line after it says
// what the failure was, so that a TLS failure or a store error does not read as refused keys.
TEST_F(LoggedRequest, DropSaysWhyAfterTheFixedLine) {
  auto s3 = [](std::string code, int status, std::string bucketRegion = "") -> Err {
    S3Error::Fields f;
    f.code = std::move(code);
    f.message = "message";
    f.httpStatus = status;
    f.bucketRegion = std::move(bucketRegion);
    f.signedRegion = "us-east-1";
    return std::make_shared<S3Error>(f);
  };
  auto transport = [](HttpTransportError::Kind kind) -> Err {
    return std::make_shared<HttpTransportError>(kind, 60, "SSL certificate problem");
  };
  auto azure = [](std::string code, int status) -> Err {
    AzureError::Fields f;
    f.serviceCode = std::move(code);
    f.httpStatus = status;
    return std::make_shared<AzureError>(f);
  };
  using K = HttpTransportError::Kind;
  struct Case {
    const char* name;
    bool az;
    Err err;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"refused keys", false, storeError(s3("InvalidAccessKeyId", 403), "Unable to head"),
       "the store refused the keys or the access (InvalidAccessKeyId, HTTP 403)"},
      {"TLS failure", false, storeError(s3ErrorFromTransport(transport(K::kTls)), "Unable to head"),
       "a TLS failure; the keys were not refused"},
      {"no connection", false,
       storeError(s3ErrorFromTransport(transport(K::kConnect)), "Unable to head"),
       "no connection to the store; the keys were not refused"},
      {"error in a 200 answer", false, storeError(s3("InternalError", 200), "Unable to copy"),
       "a store error in a 200 answer (InternalError, HTTP 200); the keys were not refused"},
      {"bucket in another region", false,
       storeError(s3("PermanentRedirect", 301, "eu-west-1"), "Unable to head"),
       "an answer about a bucket in region eu-west-1 (PermanentRedirect, HTTP 301); the keys were "
       "not refused"},
      {"other store error", false, storeError(s3("BucketNotEmpty", 409), "Unable to delete"),
       "a store error (BucketNotEmpty, HTTP 409); the keys were not refused"},
      {"no underlying error", false, storeError(nullptr, "Unable to list"),
       "an unclassified failure; the keys were not refused"},
      {"Azure refused keys", true, storeError(azure("AuthenticationFailed", 403), "Unable to head"),
       "the store refused the keys or the access (AuthenticationFailed, HTTP 403)"},
      {"Azure TLS failure", true, storeError(transport(K::kTls), "Unable to head"),
       "a TLS failure; the keys were not refused"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove(path_);
    config c = logged(requestFor("http://127.0.0.1:1/devstoreaccount1", "devstoreaccount1",
                                 "c2VjcmV0LWtleS1mb3ItdGVzdHM="));
    c.az = k.az;
    RequestConnection conn;
    ASSERT_EQ(obtainConnection(c, &conn), nullptr);
    EXPECT_EQ(connectionDropReason(k.err), k.reason);
    dropConnection(c, k.err);
    const std::string fixed = k.az ? "Clear Azure cache" : "Invalid keys, clear session cache";
    const std::string line =
        (k.az ? "Azure cache cleared after " : "Session cache cleared after ") + k.reason;
    const std::string text = log();
    ASSERT_NE(text.find(fixed), std::string::npos) << text;
    EXPECT_NE(text.find(line, text.find(fixed)), std::string::npos) << text;
  }
}

TEST(S3Sessions, DeleteMakesTheNextRequestBuildANewSession) {
  config c = requestFor("http://127.0.0.1:1/delete", "ak", "sk");
  S3Session first, second;
  ASSERT_EQ(getSession(c, &first), nullptr);
  deleteSession(c);
  ASSERT_EQ(getSession(c, &second), nullptr);
  EXPECT_NE(first.get(), second.get());
  deleteSession(c);
  deleteSession(c);  // nothing cached: nothing happens
}

TEST(S3Sessions, BadEndpointIsRefusedAndNotStored) {
  config c = requestFor("ftp://", "ak", "sk");
  S3Session s;
  Err e = getSession(c, &s);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->text().find("Unable to create session"), std::string::npos) << e->text();
  EXPECT_EQ(s, nullptr);
}

// Looks one identity up from many threads at once, as the first requests of a burst do; every
// one must get the connection that is cached afterwards.
template <typename Ref, typename Get>
void expectABurstSharesOne(Get get) {
  constexpr int kThreads = 16;
  std::vector<Ref> got(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      EXPECT_EQ(get(&got[t]), nullptr);
    });
  }
  for (auto& th : threads) th.join();
  Ref cached;
  ASSERT_EQ(get(&cached), nullptr);
  for (const Ref& r : got) EXPECT_EQ(r.get(), cached.get());
}

// A burst of first requests for one identity must end up on one session (one client, one
// connection pool), not on one each.
TEST(S3Sessions, ConcurrentFirstLookupsShareOneSession) {
  const config c = requestFor("http://127.0.0.1:1/burst", "ak", "sk");
  expectABurstSharesOne<S3Session>([&](S3Session* out) { return getSession(c, out); });
}

TEST(S3Sessions, ConcurrentLookupsAndDrops) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      config c = requestFor("http://127.0.0.1:1/conc" + std::to_string(t % 2), "ak", "sk");
      for (int i = 0; i < 50; ++i) {
        S3Session s;
        EXPECT_EQ(getSession(c, &s), nullptr);
        EXPECT_NE(s, nullptr);
        if (i % 7 == t) deleteSession(c);
      }
    });
  }
  for (auto& th : threads) th.join();
}

// Any valid Base64 key: no request reaches a store here.
const char kDevKey[] = "c2VjcmV0LWtleS1mb3ItdGVzdHM=";

TEST(AzureContexts, ReuseAndDrop) {
  config c = requestFor("http://127.0.0.1:1/devstoreaccount1", "devstoreaccount1", kDevKey);
  c.az = true;
  AzureObjectRef first, again;
  ASSERT_EQ(getAzureObject(c, &first), nullptr);
  ASSERT_EQ(getAzureObject(c, &again), nullptr);
  EXPECT_EQ(first.get(), again.get());

  deleteAzureObject(c);
  // A request that still holds the dropped object goes on with it, as with S3 sessions (the
  // store tests show its calls still reaching the store).
  EXPECT_FALSE(first->client->cancelled());

  AzureObjectRef fresh;
  ASSERT_EQ(getAzureObject(c, &fresh), nullptr);
  EXPECT_NE(fresh.get(), first.get());
  EXPECT_FALSE(fresh->client->cancelled());
  deleteAzureObject(c);
}

// As with S3 sessions: a burst of first requests for one identity shares one context.
TEST(AzureContexts, ConcurrentFirstLookupsShareOneContext) {
  config c = requestFor("http://127.0.0.1:1/burst", "devstoreaccount1", kDevKey);
  c.az = true;
  expectABurstSharesOne<AzureObjectRef>(
      [&](AzureObjectRef* out) { return getAzureObject(c, out); });
  deleteAzureObject(c);
}

TEST(AzureContexts, InvalidKeyOrEndpointIsAPlainErrorAndNotStored) {
  struct Case {
    const char* name;
    std::string endpoint, key;
  } cases[] = {
      {"key not base64", "http://127.0.0.1:1/devstoreaccount1", "not base64!"},
      {"endpoint not a URL", "::no url", kDevKey},
  };
  for (const auto& k : cases) {
    config c = requestFor(k.endpoint, "devstoreaccount1", k.key);
    c.az = true;
    AzureObjectRef obj;
    Err e = getAzureObject(c, &obj);
    ASSERT_NE(e, nullptr) << k.name;
    EXPECT_EQ(asTransferError(e), nullptr) << k.name << ": must end the request with 235";
    EXPECT_EQ(exitStatusOf(e), 235) << k.name;
    EXPECT_EQ(obj, nullptr) << k.name;
    EXPECT_EQ(e->text().find(k.key), std::string::npos) << k.name << ": key in the error text";
  }
}

}  // namespace
}  // namespace bf
