// The process-wide connection caches: identity, reuse, replacement and dropping.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "src/connections/azure_contexts.h"
#include "src/connections/s3_sessions.h"
#include "src/errors/transfer_error.h"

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

// A burst of first requests for one identity must end up on one session (one client, one
// connection pool), not on one each.
TEST(S3Sessions, ConcurrentFirstLookupsShareOneSession) {
  const config c = requestFor("http://127.0.0.1:1/burst", "ak", "sk");
  constexpr int kThreads = 16;
  std::vector<S3Session> got(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // All look up at once, as the requests of a burst do.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      EXPECT_EQ(getSession(c, &got[t]), nullptr);
    });
  }
  for (auto& th : threads) th.join();
  S3Session cached;
  ASSERT_EQ(getSession(c, &cached), nullptr);
  for (const S3Session& s : got) EXPECT_EQ(s.get(), cached.get());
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
