// The fixture of the store tests of blobferry's operations, for either store: a bucket (S3) or
// container (Azure) of the test's own, made and removed by the independent client, objects put
// in place and read back by it, blobferry command lines for the bucket, and runs of the built
// program with the stand-in helpers, recording their command lines in a scratch directory of the
// test's own, on a host in UTC.
//
// StoreOpsTest leaves the store open: StoreParamTest takes it from the test's parameter (TEST_P,
// instantiated with BF_INSTANTIATE_ON_BOTH_STORES), S3StoreTest and AzureStoreTest fix it for the
// tests that only one store has. Metadata names are written in the S3 form ("zel-uid") and go to
// and come from the store in its own form (StoreKind::metaName).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/support/fault_proxy.h"
#include "tests/integration/support/itest.h"
#include "tests/integration/support/json_value.h"
#include "tests/integration/support/store_kind.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {

class StoreOpsTest : public StoreTest {
 protected:
  virtual const StoreKind& store() const = 0;
  // The start of the bucket's name, so that a left-over bucket shows its test.
  virtual std::string tag() const { return "ops"; }

  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bucket_ = uniqueBucketName(tag() + "-" + store().client);
    RunOutput r = storeClient(store().makeBucketCmd(bucket_));
    ASSERT_EQ(r.status, 0) << r.describe();
  }
  void TearDown() override {
    if (!bucket_.empty()) storeClient(store().dropBucketCmd(bucket_));
  }

  // ---- objects, through the independent client ----

  // Puts an object (meta: "name=value" words in the S3 form; on S3 also the client's options).
  void put(const std::string& name, const std::string& data,
           const std::vector<std::string>& meta = {}) const {
    std::vector<std::string> a = {store().client, "put", bucket_, name, "-"};
    for (const std::string& m : meta) a.push_back(store().metaName(m));
    storeClientOk(a, data);
  }
  // What the independent client says of an object, and the stamp time the program gives it on
  // a host in UTC.
  struct Stamped {
    std::string etag;          // the ETag header, quotes included
    std::string lastModified;  // as the client prints it: "2024-01-02T03:04:05.000Z"
    std::string contentType;
    time_t seconds = 0;  // Last-Modified in seconds since the epoch
    std::string stamp;   // the stamp time
  };
  Stamped stampOf(const std::string& name) const {
    Stamped s;
    std::optional<JsonValue> p = props(name);
    if (!p) {
      ADD_FAILURE() << "no properties of " << name;
      return s;
    }
    s.etag = p->str("etag");
    s.lastModified = p->str("lastModified");
    s.contentType = p->str("contentType");
    s.seconds = utcSeconds(s.lastModified);
    s.stamp = utcStampTime(s.seconds);
    return s;
  }
  Stamped putStamped(const std::string& name, const std::string& data,
                     const std::vector<std::string>& meta = {}) const {
    put(name, data, meta);
    return stampOf(name);
  }
  // The object's properties (head or props); nullopt when it does not exist.
  std::optional<JsonValue> props(const std::string& name) const {
    RunOutput r = storeClient({store().client, store().propsCmd, bucket_, name});
    if (r.status == 3) return std::nullopt;
    EXPECT_EQ(r.status, 0) << r.describe();
    return JsonValue::parse(r.out);
  }
  // A user-metadata value of the properties p, or none.
  std::optional<std::string> metaValue(const JsonValue& p, const std::string& name) const {
    const JsonValue* m = p.get("metadata");
    const JsonValue* v = m ? m->get(store().metaName(name)) : nullptr;
    if (!v) return std::nullopt;
    return v->asString();
  }
  std::string body(const std::string& name) const {
    return storeClientOk({store().client, "get", bucket_, name, "-"});
  }
  bool exists(const std::string& name) const {
    return storeClient({store().client, store().propsCmd, bucket_, name}).status == 0;
  }
  // Every name in the bucket, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    std::optional<JsonValue> j = JsonValue::parse(storeClientOk({store().client, "ls", bucket_}));
    if (j) {
      for (const JsonValue& item : j->items()) out.push_back(item.str(store().nameField));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // ---- blobferry runs ----

  // The options that reach the bucket (through endpoint_ when set), then extra, then the
  // operation word.
  std::vector<std::string> args(const std::string& op, const std::vector<std::string>& extra = {},
                                const std::string& bucket = {}) const {
    std::vector<std::string> a = store().storeOptions(
        bucket.empty() ? bucket_ : bucket, endpoint_.empty() ? store().endpoint() : endpoint_);
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(op);
    return a;
  }
  // args() for one object and its cache path.
  std::vector<std::string> objectArgs(const std::string& op, const std::string& name,
                                      const std::string& path,
                                      const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a = {"-o", name, "-p", path};
    a.insert(a.end(), extra.begin(), extra.end());
    return args(op, a);
  }

  // The environment of a run: the helpers of helperDir_ (the stand-ins when empty), their log,
  // a host in UTC, and no proxy between the program and the local stores.
  RunOptions opts() const {
    RunOptions o;
    o.env = {{"BLOBFERRY_HELPER_DIR", helperDir_.empty() ? helpersDir() : helperDir_},
             {"BLOBFERRY_HELPER_LOG", helperLog()},
             {"TZ", "UTC"}};
    o.unsetEnv = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                  "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
    return o;
  }
  // Runs blobferry with a fresh helper log; the helpers of helperDir when given. Variables of
  // o.env take precedence over those of opts().
  RunOutput run(const std::vector<std::string>& a, const std::string& helperDir = {},
                const RunOptions& o = {}) const {
    std::remove(helperLog().c_str());
    RunOptions all = opts();
    auto set = [&all](const std::string& name, const std::string& value) {
      for (auto& have : all.env) {
        if (have.first == name) {
          have.second = value;
          return;
        }
      }
      all.env.push_back({name, value});
    };
    if (!helperDir.empty()) set("BLOBFERRY_HELPER_DIR", helperDir);
    for (const auto& [name, value] : o.env) set(name, value);
    all.unsetEnv.insert(all.unsetEnv.end(), o.unsetEnv.begin(), o.unsetEnv.end());
    all.stdinData = o.stdinData;
    return runBlobferry(a, all);
  }
  RunOutput run(const std::string& op, const std::string& name, const std::string& path,
                const std::vector<std::string>& extra = {}) const {
    return run(objectArgs(op, name, path, extra));
  }

  std::string helperLog() const { return dir_.file("helper.log"); }
  // What the helpers recorded in the last run ("" when none ran).
  std::string helperText() const {
    std::string all;
    for (const auto& l : helperLines()) all += l + "\n";
    return all;
  }
  std::vector<std::string> helperLines() const { return fileLines(helperLog()); }

  // Sends the next runs through proxy (empty: to the store itself).
  void throughProxy(const FaultProxy* proxy) {
    endpoint_ = proxy ? store().endpointVia(proxy->endpoint()) : std::string();
  }
  // A fault proxy in front of the store, through which the next runs go.
  std::unique_ptr<FaultProxy> proxy() {
    auto p = std::make_unique<FaultProxy>(store().endpoint());
    EXPECT_EQ(p->error(), "");
    throughProxy(p.get());
    return p;
  }
  // Runs `action` before the nth request of `method` goes to the store.
  static void before(FaultProxy& p, const std::string& method, int nth,
                     std::function<void()> action) {
    FaultRule r;
    r.method = method;
    r.nth = nth;
    r.fault.beforeForward = std::move(action);
    p.addRule(r);
  }

  std::string bucket_;     // the test's bucket or container
  std::string endpoint_;   // empty: the store itself
  std::string helperDir_;  // empty: the stand-in helpers
  TempDir dir_;
};

// The store from the test's parameter.
class StoreParamTest : public StoreOpsTest, public ::testing::WithParamInterface<StoreKind> {
 protected:
  const StoreKind& store() const override { return GetParam(); }
};

// One store, for what only it has.
class S3StoreTest : public StoreOpsTest {
 protected:
  const StoreKind& store() const override { return kS3Store; }
};
class AzureStoreTest : public StoreOpsTest {
 protected:
  const StoreKind& store() const override { return kAzureStore; }
};

}  // namespace bf::itest

// Runs the TEST_Ps of Suite on both stores, named ".../S3" and ".../Azure".
#define BF_INSTANTIATE_ON_BOTH_STORES(Suite)                         \
  INSTANTIATE_TEST_SUITE_P(                                          \
      Stores, Suite, ::testing::ValuesIn(::bf::itest::bothStores()), \
      [](const auto& info) { return ::bf::itest::storeParamName(info.param); })
