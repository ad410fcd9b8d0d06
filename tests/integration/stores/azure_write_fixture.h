// Shared fixture of the store tests of the operations that write to Azure (upload, delete,
// rename, upload-attrs, copy, the round trip): a container of the test's own, a scratch
// directory, the built program run with the stand-in helpers on a host in UTC, and reads of
// what reached the store through the independent client (the vendor's JavaScript SDK).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/integration/stores/s3_upload_fixture.h"
#include "tests/integration/support/itest.h"
#include "tests/integration/support/json_value.h"

namespace bf::itest {

class AzureWriteTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    container_ = uniqueBucketName("azw");
    RunOutput r = storeClient({"az", "mb", container_});
    ASSERT_EQ(r.status, 0) << r.describe();
  }
  void TearDown() override {
    if (!container_.empty()) storeClient({"az", "rb", container_});
  }

  // The options that reach Azurite (or endpoint_), then extra, then the operation word.
  std::vector<std::string> args(const std::string& op, const std::string& name,
                                const std::string& path,
                                const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a = {"-az",
                                  "-e",
                                  endpoint_.empty() ? stores().azEndpoint : endpoint_,
                                  "-a",
                                  stores().azAccount,
                                  "-s",
                                  stores().azKey,
                                  "-b",
                                  container_,
                                  "-o",
                                  name,
                                  "-p",
                                  path};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(op);
    return a;
  }

  RunOptions opts() const {
    RunOptions o;
    o.env = {{"BLOBFERRY_HELPER_DIR", helperDir_.empty() ? helpersDir() : helperDir_},
             {"BLOBFERRY_HELPER_LOG", dir_.file("helper.log")},
             {"TZ", "UTC"}};
    return o;
  }

  RunOutput run(const std::string& op, const std::string& name, const std::string& path,
                const std::vector<std::string>& extra = {}) const {
    return runBlobferry(args(op, name, path, extra), opts());
  }

  // Puts a blob with the independent client (meta: "k=v" words).
  void put(const std::string& name, const std::string& data,
           const std::vector<std::string>& meta = {}) const {
    std::vector<std::string> a = {"az", "put", container_, name, "-"};
    a.insert(a.end(), meta.begin(), meta.end());
    storeClientOk(a, data);
  }
  // The blob's properties as the independent client sees them; nullopt when it does not exist.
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
  bool exists(const std::string& name) const {
    return storeClient({"az", "props", container_, name}).status == 0;
  }

  // The ETag the stand-in helper recorded on the entry, or none.
  static std::optional<std::string> stampedEtag(const std::string& path) {
    return lxattr(path, "trusted.blobferry.etag");
  }

  // The attribute buffer the stand-in helper reads for path (with -X).
  std::string attrBuffer(const std::string& path) const {
    RunOutput r = runProgram(helpersDir() + "/nodeforge", {"-X", "-A", "-F", path});
    EXPECT_EQ(r.status, 0) << r.describe();
    while (!r.out.empty() && isspace(static_cast<unsigned char>(r.out.back()))) r.out.pop_back();
    return r.out;
  }

  std::string container_;
  std::string endpoint_;   // empty: Azurite itself (tests may put a server of their own instead)
  std::string helperDir_;  // empty: the stand-in helpers
  TempDir dir_;
};

}  // namespace bf::itest
