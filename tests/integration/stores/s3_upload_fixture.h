// Shared fixture of the store tests of the operations that write to S3 (upload, delete,
// showinfo, the round trip): a bucket of the test's own, a scratch directory, the built program
// run with the stand-in helpers on a host in UTC, and reads of what reached the store through
// the independent client.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/integration/support/itest.h"
#include "tests/integration/support/json_value.h"
#include "tests/integration/support/server_process.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {

class S3WriteTest : public ClientBucketTest {
 protected:
  std::string bucketTag() const override { return "upl"; }

  // The options that reach the local store, then extra, then the operation word.
  std::vector<std::string> args(const std::string& op, const std::string& key,
                                const std::string& path,
                                const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a = {"-e", endpoint_.empty() ? stores().s3Endpoint : endpoint_,
                                  "-a", stores().s3AccessKey,
                                  "-s", stores().s3SecretKey,
                                  "-b", bucket_,
                                  "-o", key,
                                  "-p", path};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(op);
    return a;
  }

  RunOptions opts() const {
    RunOptions o;
    o.env = {{"BLOBFERRY_HELPER_DIR", helpersDir()},
             {"BLOBFERRY_HELPER_LOG", dir_.file("helper.log")},
             {"TZ", "UTC"}};
    return o;
  }

  RunOutput run(const std::string& op, const std::string& key, const std::string& path,
                const std::vector<std::string>& extra = {}) const {
    return runBlobferry(args(op, key, path, extra), opts());
  }
  RunOutput upload(const std::string& key, const std::string& path,
                   const std::vector<std::string>& extra = {}) const {
    return run("upload", key, path, extra);
  }

  // The object as the independent client sees it; nullopt when it does not exist.
  std::optional<JsonValue> head(const std::string& key) const {
    RunOutput r = storeClient({"s3", "head", bucket_, key});
    if (r.status == 3) return std::nullopt;
    EXPECT_EQ(r.status, 0) << r.describe();
    return JsonValue::parse(r.out);
  }
  // A user-metadata value of the object, or nullopt.
  std::optional<std::string> metaValue(const JsonValue& head, const std::string& name) const {
    const JsonValue* m = head.get("metadata");
    if (!m || !m->get(name)) return std::nullopt;
    return m->get(name)->asString();
  }
  std::string body(const std::string& key) const {
    return storeClientOk({"s3", "get", bucket_, key, "-"});
  }
  bool exists(const std::string& key) const {
    return storeClient({"s3", "head", bucket_, key}).status == 0;
  }

  std::string endpoint_;  // empty: the store itself (tests may put a proxy in between)
  TempDir dir_;
};

}  // namespace bf::itest
