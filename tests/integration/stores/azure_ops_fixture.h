// The fixture of every store test of an Azure operation: a container per test, made and removed
// by the independent client (the vendor's JavaScript SDK), blobs put in place and read back by
// it, blobferry command lines for the container, and runs with the stand-in helpers recording
// their command lines in a scratch directory of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "src/ops/s3/stamping.h"
#include "tests/integration/support/itest.h"
#include "tests/integration/support/json_value.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {

class AzureOpsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    container_ = uniqueBucketName(tag());
    RunOutput r = storeClient({"az", "mb", container_});
    ASSERT_EQ(r.status, 0) << r.describe();
  }
  void TearDown() override {
    if (!container_.empty()) storeClient({"az", "rb", container_});
  }
  // The start of the container's name, so that a left-over container shows its test.
  virtual std::string tag() const { return "azop"; }

  // ---- blobs, through the independent client ----

  // Puts a blob (meta: "k=v" words).
  void put(const std::string& name, const std::string& data,
           const std::vector<std::string>& meta = {}) const {
    std::vector<std::string> a = {"az", "put", container_, name, "-"};
    a.insert(a.end(), meta.begin(), meta.end());
    storeClientOk(a, data);
  }
  // What the independent client says of a blob just put.
  struct Blob {
    std::string etag;   // the ETag header, quotes included
    std::string stamp;  // the stamp time of its Last-Modified time
  };
  Blob putStamped(const std::string& name, const std::string& data,
                  const std::vector<std::string>& meta = {}) const {
    put(name, data, meta);
    Blob b;
    std::optional<JsonValue> j = props(name);
    if (!j) {
      ADD_FAILURE() << "props of " << name << " unreadable";
      return b;
    }
    b.etag = j->str("etag");
    // The program runs in this process's zone unless a test says otherwise.
    b.stamp = localStampTime(utcSeconds(j->str("lastModified")));
    return b;
  }
  // The blob's properties; nullopt when it does not exist.
  std::optional<JsonValue> props(const std::string& name) const {
    RunOutput r = storeClient({"az", "props", container_, name});
    if (r.status == 3) return std::nullopt;
    EXPECT_EQ(r.status, 0) << r.describe();
    return JsonValue::parse(r.out);
  }
  static std::optional<std::string> metaValue(const JsonValue& p, const std::string& name) {
    const JsonValue* m = p.get("metadata");
    if (!m || !m->get(name)) return std::nullopt;
    return m->get(name)->asString();
  }
  std::string body(const std::string& name) const {
    return storeClientOk({"az", "get", container_, name, "-"});
  }
  bool blobExists(const std::string& name) const {
    return storeClient({"az", "props", container_, name}).status == 0;
  }

  // ---- blobferry runs ----

  // The options that reach the container (on endpoint_ when set), then extra, then the
  // operation word.
  std::vector<std::string> azArgs(const std::string& op, const std::vector<std::string>& extra,
                                  const std::string& container = {}) const {
    std::vector<std::string> a = {"-az",
                                  "-e",
                                  endpoint_.empty() ? stores().azEndpoint : endpoint_,
                                  "-a",
                                  stores().azAccount,
                                  "-s",
                                  stores().azKey,
                                  "-b",
                                  container.empty() ? container_ : container};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(op);
    return a;
  }
  // azArgs for one object and its cache path.
  std::vector<std::string> objectArgs(const std::string& op, const std::string& name,
                                      const std::string& path,
                                      const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a = {"-o", name, "-p", path};
    a.insert(a.end(), extra.begin(), extra.end());
    return azArgs(op, a);
  }

  // Runs blobferry with the stand-in helpers (or those of helperDir), recording their lines in
  // a fresh helper log. Variables of o.env take precedence.
  RunOutput run(const std::vector<std::string>& a, const std::string& helperDir = {},
                RunOptions o = {}) const {
    std::remove(helperLog().c_str());
    auto setDefault = [&o](const std::string& k, const std::string& v) {
      auto same = [&k](const auto& kv) { return kv.first == k; };
      if (std::none_of(o.env.begin(), o.env.end(), same)) o.env.push_back({k, v});
    };
    setDefault("BLOBFERRY_HELPER_DIR", helperDir.empty() ? helpersDir() : helperDir);
    setDefault("BLOBFERRY_HELPER_LOG", helperLog());
    return runBlobferry(a, o);
  }
  std::string helperLog() const { return dir_.file("helper.log"); }
  std::string helperText() const {
    std::ifstream in(helperLog());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> helperLines() const { return fileLines(helperLog()); }

  std::string container_;
  std::string endpoint_;  // empty: Azurite itself (tests may put a server of their own instead)
  TempDir dir_;
};

}  // namespace bf::itest
