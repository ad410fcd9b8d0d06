// The fixture of the store tests of the operations that write to Azure (upload, delete, rename,
// upload-attrs, copy, the round trip): the Azure fixture with one object's command line, run on
// a host in UTC, and what the stand-in helpers recorded on a cached file.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/integration/stores/azure_ops_fixture.h"
#include "tests/integration/stores/s3_upload_fixture.h"
#include "tests/integration/support/itest.h"

namespace bf::itest {

class AzureWriteTest : public AzureOpsTest {
 protected:
  std::string tag() const override { return "azw"; }

  std::vector<std::string> args(const std::string& op, const std::string& name,
                                const std::string& path,
                                const std::vector<std::string>& extra = {}) const {
    return objectArgs(op, name, path, extra);
  }

  RunOptions opts() const {
    RunOptions o;
    o.env = {{"BLOBFERRY_HELPER_DIR", helperDir_.empty() ? helpersDir() : helperDir_},
             {"BLOBFERRY_HELPER_LOG", helperLog()},
             {"TZ", "UTC"}};
    return o;
  }

  using AzureOpsTest::run;
  RunOutput run(const std::string& op, const std::string& name, const std::string& path,
                const std::vector<std::string>& extra = {}) const {
    return runBlobferry(args(op, name, path, extra), opts());
  }

  // The ETag the stand-in helper recorded on the entry, or none.
  static std::optional<std::string> stampedEtag(const std::string& path) {
    return lxattr(path, "trusted.blobferry.etag");
  }

  std::string helperDir_;  // empty: the stand-in helpers
};

}  // namespace bf::itest
