// The S3 write path when the object or the file changes between two of its steps. A request held
// in the fault proxy lets the test change the source object or the cached file at the one point
// where it matters; afterwards the exit status must tell the truth, the object under the target
// name must be the previous good one or exactly the new bytes, no multipart upload may be left
// open, and no stamp may name bytes that the file does not hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/support/fault_proxy.h"
#include "tests/integration/support/itest.h"
#include "tests/integration/support/json_value.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {
namespace {

constexpr size_t kMiB = 1024 * 1024;

class WriteRaces : public ClientBucketTest {
 protected:
  std::string bucketTag() const override { return "race"; }

  void SetUp() override {
    ClientBucketTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    proxy_ = std::make_unique<FaultProxy>(stores().s3Endpoint);
    ASSERT_EQ(proxy_->error(), "");
  }

  // Runs the program against the store through the proxy.
  RunOutput run(const std::string& op, const std::string& key, const std::string& path,
                const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a = {"-e", proxy_->endpoint(),
                                  "-a", stores().s3AccessKey,
                                  "-s", stores().s3SecretKey,
                                  "-b", bucket_,
                                  "-o", key,
                                  "-p", path,
                                  "-v", "-vm",
                                  "1"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(op);
    RunOptions o;
    o.env = {{"BLOBFERRY_HELPER_DIR", helpersDir()}, {"TZ", "UTC"}};
    return runBlobferry(a, o);
  }

  void put(const std::string& key, const std::string& data) const {
    storeClientOk({"s3", "put", bucket_, key, "-"}, data);
  }
  bool exists(const std::string& key) const {
    return storeClient({"s3", "head", bucket_, key}).status == 0;
  }
  std::string body(const std::string& key) const {
    return storeClientOk({"s3", "get", bucket_, key, "-"});
  }
  std::string etagOf(const std::string& key) const {
    return JsonValue::parse(storeClientOk({"s3", "head", bucket_, key}))
        .value_or(JsonValue())
        .str("etag");
  }
  size_t unfinishedUploads() const {
    auto j = JsonValue::parse(storeClientOk({"s3", "uploads", bucket_}));
    return j ? j->items().size() : 0;
  }

  // Holds the nth request of `method` and runs `action` before it goes to the store.
  void beforeRequest(const std::string& method, int nth, std::function<void()> action) {
    FaultRule r;
    r.method = method;
    r.nth = nth;
    r.fault.beforeForward = std::move(action);
    proxy_->addRule(r);
  }

  static void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }

  std::unique_ptr<FaultProxy> proxy_;
  TempDir dir_;
};

// The source replaced between the rename's HEAD and its part copy: the local store ignores the
// copy's precondition, so only the check before completion keeps the target from being the new
// object's first bytes and the source (with the full new data) from being deleted.
TEST_F(WriteRaces, RenameOfASourceReplacedBeforeItsCopyDeletesNothing) {
  put("src", std::string(10, 'A'));
  const std::string replacement(20, 'B');
  beforeRequest("PUT", 1, [&] { put("src", replacement); });
  const std::string path = dir_.file("src");
  writeFile(path, "whatever");

  RunOutput r = run("rename", "src", path, {"-to", "dst"});
  EXPECT_NE(r.status, 0) << r.describe() << proxy_->describe();
  EXPECT_EQ(body("src"), replacement) << "the source holding the new data was deleted";
  EXPECT_FALSE(exists("dst")) << body("dst");
  for (const SeenRequest& q : proxy_->seen()) {
    // The only DELETE allowed is the abort of the copy's own multipart upload.
    if (q.method == "DELETE") {
      EXPECT_NE(q.target.find("uploadId="), std::string::npos) << proxy_->describe();
    }
  }
  EXPECT_EQ(unfinishedUploads(), 0u);
  // Every part copy carried the ETag the rename looked at.
  EXPECT_NE(r.err.find("changed during the copy"), std::string::npos) << r.err;
}

// The source replaced after the rename copied it and before it deletes it: the replacement is data
// that exists nowhere else. The delete names the ETag that was copied, so a store that knows
// conditional deletes keeps the replacement; the local gateway ignores the condition, so here the
// request itself is what can be checked.
TEST_F(WriteRaces, RenameDeletesItsSourceOnlyAsTheVersionItCopied) {
  const std::string copied = putAndHead("src", std::string(10, 'A')).str("etag");
  const std::string path = dir_.file("src");
  writeFile(path, "whatever");

  RunOutput r = run("rename", "src", path, {"-to", "dst"});
  ASSERT_EQ(r.status, 0) << r.describe();
  int deletes = 0;
  for (const SeenRequest& q : proxy_->seen()) {
    if (q.method == "DELETE" && q.target.find("/src") != std::string::npos &&
        q.target.find(".zel") == std::string::npos) {
      ++deletes;
      EXPECT_EQ(q.ifMatch, copied) << proxy_->describe();
    }
  }
  EXPECT_EQ(deletes, 1) << proxy_->describe();
}

// upload -E: an ETag that still matches does not make a file of another size unchanged.
TEST_F(WriteRaces, UploadWithMatchingEtagSendsAFileThatGrew) {
  const std::string path = dir_.file("grown");
  writeFile(path, "first version");
  ASSERT_EQ(run("upload", "grown", path).status, 0);
  std::string etag = etagOf("grown");
  ASSERT_GE(etag.size(), 2u);
  etag = etag.substr(1, etag.size() - 2);

  const std::string grown = "first version" + std::string(500, '+');
  writeFile(path, grown);
  RunOutput r = run("upload", "grown", path, {"-E", etag});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(body("grown"), grown);
}

// A file renamed over the path while its upload is in flight: the object holds the bytes that
// were read, but the path now names another file, which must not be stamped with that ETag.
TEST_F(WriteRaces, UploadDoesNotStampAFileRenamedOverThePath) {
  const std::string path = dir_.file("f");
  const std::string other = dir_.file("other");
  writeFile(path, "the bytes that are uploaded");
  writeFile(other, "another file of another size");
  beforeRequest("PUT", 1, [&] { ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0); });

  RunOutput r = run("upload", "f", path, {"-setetag"});
  EXPECT_NE(r.status, 0) << r.describe();
  EXPECT_FALSE(lxattr(path, "trusted.blobferry.etag")) << "a replaced file was stamped";
  EXPECT_NE(r.err.find("the path now names another file"), std::string::npos) << r.err;
}

// A file rewritten (same size, new time) between the parts of a multipart upload: the upload is
// aborted before it completes, so the previous object stays whole.
TEST_F(WriteRaces, MultipartUploadOfAFileChangedMidwayKeepsThePreviousObject) {
  const std::string previous(3 * 1024, 'p');
  put("mp", previous);
  const std::string path = dir_.file("mp");
  const std::string data = patternBytes(11 * kMiB, 7);
  writeFile(path, data);
  beforeRequest("PUT", 2, [&] {
    writeFile(path, patternBytes(11 * kMiB, 8));
    struct timespec ts[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  });

  RunOutput r = run("upload", "mp", path, {"-blocksize-kib", "5120", "-setetag"});
  EXPECT_NE(r.status, 0) << r.describe();
  EXPECT_EQ(body("mp"), previous) << "the previous object was replaced";
  EXPECT_EQ(unfinishedUploads(), 0u);
  EXPECT_FALSE(lxattr(path, "trusted.blobferry.etag"));
  EXPECT_EQ(proxy_->count("POST"), 1) << "CompleteMultipartUpload was sent\n" << proxy_->describe();
}

}  // namespace
}  // namespace bf::itest
