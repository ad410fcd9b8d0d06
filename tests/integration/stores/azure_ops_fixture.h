// Shared pieces of the store tests of the Azure operations: a container per test, made and
// removed by the independent client (the vendor's JavaScript SDK), blobs put in place by it,
// blobferry command lines for the container, and runs with the stand-in helpers recording their
// command lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "src/ops/s3/stamping.h"
#include "tests/integration/support/itest.h"
#include "tests/integration/support/json_value.h"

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
  virtual std::string tag() const { return "azop"; }

  // What the independent client says of one blob.
  struct Blob {
    std::string etag;   // the ETag header, quotes included
    std::string stamp;  // the stamp time of its Last-Modified time
  };
  Blob put(const std::string& name, const std::string& data,
           const std::vector<std::string>& meta = {}) {
    std::vector<std::string> a = {"az", "put", container_, name, "-"};
    a.insert(a.end(), meta.begin(), meta.end());
    storeClientOk(a, data);
    std::optional<JsonValue> j = JsonValue::parse(storeClientOk({"az", "props", container_, name}));
    Blob b;
    if (!j) {
      ADD_FAILURE() << "props of " << name << " unreadable";
      return b;
    }
    b.etag = j->str("etag");
    SysTime t;
    EXPECT_TRUE(parseRFC3339(j->str("lastModified"), &t)) << j->str("lastModified");
    b.stamp = stampTimeText(t);
    return b;
  }

  // The options that reach the container, then extra, then the operation word.
  std::vector<std::string> azArgs(const std::string& op, std::vector<std::string> extra,
                                  const std::string& container = {}) const {
    std::vector<std::string> a = {"-az",
                                  "-e",
                                  stores().azEndpoint,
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

  // Runs blobferry with the stand-in helpers (or those of helperDir), recording their lines.
  RunOutput run(const std::vector<std::string>& a, const std::string& helperDir = {},
                RunOptions o = {}) {
    std::remove(helperLog().c_str());
    o.env.push_back({"BLOBFERRY_HELPER_DIR", helperDir.empty() ? helpersDir() : helperDir});
    o.env.push_back({"BLOBFERRY_HELPER_LOG", helperLog()});
    return runBlobferry(a, o);
  }
  std::string helperLog() const { return dir_.file("helper.log"); }
  std::vector<std::string> helperLines() const {
    std::vector<std::string> lines;
    std::ifstream in(helperLog());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::string container_;
  TempDir dir_;
};

// One nodeforge command line as the stand-in helpers record it.
inline std::string nodeforgeLine(const std::vector<std::string>& args) {
  std::string line = "nodeforge";
  for (const auto& a : args) {
    line += " \"";
    for (char ch : a) {
      if (ch == '"' || ch == '\\') line += '\\';
      line += ch;
    }
    line += "\"";
  }
  return line + " stdin=0";
}

// The lines of a text; a last line without its line feed is marked.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start) + "<no line feed>");
  return lines;
}

}  // namespace bf::itest
