// The write path when the object or the file changes between two of its steps, or when the store
// refuses a step. A request held in the fault proxy lets the test change the source object or the
// cached file at the one point where it matters; afterwards the exit status must tell the truth,
// the object under the target name must be absent, the previous good one or exactly the new
// bytes, nothing the request did not copy may be deleted, no multipart upload may be left open,
// and no stamp may name bytes that the file does not hold.
//
// CopyFaults runs on both stores (the copy steps of rename, replace and upload's metadata-only
// update); WriteRaces holds the S3 upload cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/integration/stores/store_ops_fixture.h"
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

// The target written over by another writer after the rename copied to it: the renamed file
// holds the copied bytes, so the stamp must not name the other writer's version.
TEST_F(WriteRaces, RenameDoesNotStampAVersionWrittenOverItsTargetAfterTheCopy) {
  put("src", std::string(10, 'A'));
  // The cache has already renamed the file.
  const std::string renamed = dir_.file("dst");
  writeFile(renamed, std::string(10, 'A'));
  FaultRule stampHead;
  stampHead.method = "HEAD";
  stampHead.targetContains = "/dst";
  stampHead.fault.beforeForward = [&] { put("dst", "another writer's version"); };
  proxy_->addRule(stampHead);

  RunOutput r = run("rename", "src", dir_.file("src"), {"-to", "dst", "-setetag"});
  ASSERT_EQ(r.status, 0) << r.describe();  // the rename is done; only its stamp is left out
  ASSERT_EQ(body("dst"), "another writer's version") << proxy_->describe();
  EXPECT_NE(stampedEtag(renamed), etagOf("dst")) << "the other writer's version was stamped";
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
  EXPECT_EQ(proxy_->count("POST", "?uploadId="), 0) << "CompleteMultipartUpload was sent\n"
                                                    << proxy_->describe();
}

// ---- the copy steps on both stores --------------------------------------------------------

// Runs go through a fault proxy of the case's own (proxy()), which holds or refuses the requests
// of one step; the objects are put in place and read back past it.
class CopyFaults : public StoreParamTest {
 protected:
  std::string tag() const override { return "cpf"; }

  // Answers every try of every request of `method` with 503 SlowDown; the store sees none.
  static void refuseAll(FaultProxy& p, const std::string& method) {
    FaultRule r;
    r.method = method;
    r.times = FaultRule::kAlways;
    r.fault.kind = Fault::Kind::kSlowDown;
    p.addRule(r);
  }
  // The DELETE requests that reached the store, other than the abort of a multipart upload
  // (the copy's own, which holds no data of anybody's): "TARGET STATUS" lines.
  static std::string deletions(const FaultProxy& p) {
    std::string out;
    for (const SeenRequest& q : p.seen()) {
      if (q.method == "DELETE" && q.target.find("uploadId=") == std::string::npos) {
        out += q.target + " " + std::to_string(q.status) + "\n";
      }
    }
    return out;
  }
  // Multipart uploads begun and never completed or aborted (S3; Azure has none to leave).
  size_t unfinishedUploads() const {
    if (store().az) return 0;
    auto j = JsonValue::parse(storeClientOk({"s3", "uploads", bucket_}));
    return j ? j->items().size() : 0;
  }
  // Why the pinned step failed, as the log shows it: radosgw ignores the copy's precondition,
  // so the S3 copy finds the change when it looks at the source again before completing;
  // Azurite refuses the step itself (412).
  std::string changeSeen() const {
    return store().az ? "ConditionNotMet" : "changed during the copy";
  }
};

// The source replaced while a rename or an upload-attrs is under way. Whenever the change falls,
// the request fails, the source keeps the new data and its own metadata, nothing is stamped, and
// a rename's target is absent or a whole copy of the version the rename looked at. On Azure the
// deletion of the source is pinned as well; radosgw ignores If-Match on DELETE, so the S3 rename
// looks at the source once more just before it deletes it (HEAD 1 plans the rename, HEAD 2 looks
// before completing the copy, HEAD 3 before the deletion), and a change after that look is not
// seen there.
TEST_P(CopyFaults, SourceReplacedMidwayIsLeftAsReplaced) {
  struct Case {
    const char* name;
    const char* op;
    const char* method;  // the nth request of this method is preceded by the replacement
    int nth;
    std::optional<std::string> wantTarget;
    bool deletionRefused;  // the deletion of the source was sent and refused (412)
    const char* onlyOn;    // the store's client word ("s3", "az"), or null for both
  } cases[] = {
      {"rename, before the copy", "rename", "PUT", 1, std::nullopt, false, nullptr},
      {"upload-attrs, before the copy", "upload-attrs", "PUT", 1, std::nullopt, false, nullptr},
      {"rename, after the copy, before the look that precedes the deletion", "rename", "HEAD", 3,
       std::string(10, 'A'), false, "s3"},
      {"rename, after the copy, before the deletion", "rename", "DELETE", 1, std::string(10, 'A'),
       true, "az"},
  };
  int n = 0;
  for (const Case& k : cases) {
    if (k.onlyOn && std::string(k.onlyOn) != store().client) continue;
    SCOPED_TRACE(k.name);
    const std::string src = "src" + std::to_string(n), dst = "dst" + std::to_string(n);
    ++n;
    const bool rename = std::string(k.op) == "rename";
    put(src, std::string(10, 'A'));
    const std::string replacement(20, 'B');
    auto p = proxy();
    before(*p, k.method, k.nth, [&] { put(src, replacement); });
    const std::string path = dir_.write(src, "whatever");
    std::vector<std::string> extra = {"-setetag", "-v", "-vm", "1"};
    if (rename) extra.insert(extra.end(), {"-to", dst});

    RunOutput r = run(k.op, src, path, extra);
    throughProxy(nullptr);
    EXPECT_EQ(r.status, 235) << r.describe() << p->describe();
    EXPECT_EQ(body(src), replacement) << "the source holding the new data was deleted";
    auto now = props(src);
    ASSERT_TRUE(now);
    EXPECT_FALSE(metaValue(*now, "zel-mode")) << "the replacement took the file's metadata";
    EXPECT_EQ(stampedEtag(path), "");
    if (k.wantTarget) {
      EXPECT_EQ(body(dst), *k.wantTarget);
    } else {
      EXPECT_FALSE(exists(dst)) << body(dst);
    }
    EXPECT_EQ(deletions(*p),
              k.deletionRefused ? store().bucketPath(bucket_) + "/" + src + " 412\n" : "")
        << p->describe();
    EXPECT_EQ(unfinishedUploads(), 0u);
    EXPECT_TRUE(contains(r.err, changeSeen())) << r.err;
  }
}

// upload -E with -tagforge: the object still has the ETag and the size, only the metadata
// differ, so only the metadata are rewritten (S3: a copy onto itself; Azure: Set Blob Metadata).
// An object replaced just before that keeps its data and its own metadata, and the file, which
// holds the earlier bytes, is not stamped with the new object's ETag.
TEST_P(CopyFaults, MetadataUpdateOfAnObjectReplacedMeanwhileFails) {
  const std::string data = "the bytes the file holds";
  const std::string path = dir_.write("m", data);
  Stamped was = putStamped("m", data);
  // Longer than the first version, so that a copy of the old length would succeed.
  const std::string replacement = "another writer's bytes, more of them";
  auto p = proxy();
  before(*p, "PUT", 1, [&] { put("m", replacement); });

  RunOutput r = run(
      "upload", "m", path,
      {"-E", was.etag.substr(1, was.etag.size() - 2), "-tagforge", "-setetag", "-v", "-vm", "1"});
  throughProxy(nullptr);
  EXPECT_EQ(r.status, 235) << r.describe() << p->describe();
  EXPECT_EQ(body("m"), replacement);
  auto now = props("m");
  ASSERT_TRUE(now);
  EXPECT_FALSE(metaValue(*now, "zel-mode")) << "the replacement took the file's metadata";
  EXPECT_EQ(stampedEtag(path), "") << "stamped with another writer's ETag";
  EXPECT_EQ(unfinishedUploads(), 0u);
  EXPECT_TRUE(contains(r.err, changeSeen())) << r.err;
}

// The store refuses the copy (every try of every PUT) inside a rename or a replace: the request
// fails before it deletes anything, so the source, its siblings and its metadata object stay.
// An empty object is copied with one request (S3 CopyObject), one with data part by part (S3
// UploadPartCopy); Azure copies either with one Copy Blob and has no replace.
TEST_P(CopyFaults, RefusedCopyDeletesNothing) {
  struct Case {
    const char* name;
    const char* op;
    size_t size;
    bool s3Only;
  } cases[] = {
      {"rename, one copy request", "rename", 0, false},
      {"rename, part copies", "rename", 10, false},
      {"replace, one copy request", "replace", 0, true},
      {"replace, part copies", "replace", 10, true},
  };
  int n = 0;
  for (const Case& k : cases) {
    if (k.s3Only && store().az) continue;
    SCOPED_TRACE(k.name);
    const std::string dir = "d" + std::to_string(n++);
    const std::string src = dir + "/x";
    const std::string data(k.size, 'x');
    put(src, data, {"zel-xattr=yes"});
    put(".zel/" + src, "attribute buffer");
    put(dir + "/y", "sibling");
    put(dir + "/sub/z", "nested");
    const std::vector<std::string> had = names();
    const std::string path = dir_.write(src, data);
    auto p = proxy();
    refuseAll(*p, "PUT");

    RunOutput r = run(k.op, src, path, {"-to", "t" + dir, "-v", "-vm", "1"});
    throughProxy(nullptr);
    EXPECT_EQ(r.status, 235) << r.describe() << p->describe();
    EXPECT_GE(p->count("PUT"), 1) << p->describe();
    EXPECT_EQ(deletions(*p), "") << p->describe();
    EXPECT_EQ(names(), had);
    EXPECT_EQ(body(src), data);
    EXPECT_EQ(unfinishedUploads(), 0u);
  }
}

// A rename of an object with a metadata object, stopped after any step, never leaves an object
// that names a metadata object that is gone: the metadata object is moved before the old object
// is deleted. Here the deletion is refused (as a process killed just before it would leave
// things), and the rename tried again finishes. A rename tried again after a stop between the
// old object's deletion and the removal of its metadata object (the state a kill there leaves,
// made here by the independent client) finishes the move and answers 0, instead of 136.
TEST_P(CopyFaults, RenameMovesItsMetadataObjectFirstAndFinishesWhenTriedAgain) {
  // Stopped before the deletion: the new name has both, the old name still both.
  put("a/src", "data");
  put(".zel/a/src", "attribute buffer");
  std::string path = dir_.write("a/src", "data");
  auto p = proxy();
  refuseAll(*p, "DELETE");
  RunOutput r = run("rename", "a/src", path, {"-to", "a/dst", "-v", "-vm", "1"});
  throughProxy(nullptr);
  EXPECT_NE(r.status, 0) << r.describe() << p->describe();
  EXPECT_EQ(body(".zel/a/dst"), "attribute buffer") << "moved after the deletion was tried";
  EXPECT_EQ(body("a/src"), "data");
  p.reset();
  r = run("rename", "a/src", path, {"-to", "a/dst", "-v", "-vm", "1"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(names(), (std::vector<std::string>{".zel/a/dst", "a/dst"}));
  EXPECT_EQ(body(".zel/a/dst"), "attribute buffer");

  // Stopped after the deletion, before the metadata object moved (an earlier release's order).
  put("b/dst", "data");
  put(".zel/b/src", "attribute buffer");
  path = dir_.write("b/src", "data");
  r = run("rename", "b/src", path, {"-to", "b/dst", "-v", "-vm", "2"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "finishing an earlier rename")) << r.err;
  EXPECT_EQ(body(".zel/b/dst"), "attribute buffer");
  EXPECT_FALSE(exists(".zel/b/src"));
  EXPECT_EQ(body("b/dst"), "data");

  // Neither the source nor the target: still the missing source's failure.
  r = run("rename", "c/src", dir_.write("c/src", "x"), {"-to", "c/dst"});
  EXPECT_EQ(r.status, 136) << r.describe();
}

// A source replaced before one part of a multipart rename and written back with its first bytes
// before the copy looks at it again: the ETag is the first one again (the MD5 of the same bytes),
// only Last-Modified tells that the parts may come from two versions. The local gateway ignores
// the part copies' preconditions, so the look at the source before completing is what must see
// it: the upload is aborted, the source kept with its bytes, no target made. (Azure copies a blob
// in one request, and gives every write of it a new ETag.)
TEST_P(CopyFaults, MultipartCopyOfASourceWrittenBackMidwayFails) {
  if (store().az) GTEST_SKIP() << "Azure copies in one request and has no such A-B-A";
  const size_t size = 129 * kMiB;  // two parts of 128 MiB
  const std::string original = patternBytes(size, 1);
  put("src", original);
  // Last-Modified has whole seconds, and the test's writes follow each other within one: the
  // bytes written back must fall into a later second than the original's, or no store could tell
  // the two versions apart. Waiting until the clock (the store's, on this host) has left the
  // original's second makes every later write fall into a later one.
  const time_t written = stampOf("src").seconds;
  while (::time(nullptr) <= written) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string path = dir_.write("src", "whatever");
  auto p = proxy();
  FaultRule secondPart;
  secondPart.method = "PUT";
  secondPart.targetContains = "partNumber=2";
  secondPart.fault.beforeForward = [&] { put("src", patternBytes(size, 2)); };
  p->addRule(secondPart);
  // HEAD 1 plans the rename, HEAD 2 is the look at the source after the parts.
  before(*p, "HEAD", 2, [&] { put("src", original); });

  RunOutput r = run("rename", "src", path, {"-to", "dst", "-v", "-vm", "1"});
  throughProxy(nullptr);
  EXPECT_EQ(r.status, 235) << r.describe() << p->describe();
  EXPECT_TRUE(contains(r.err, "changed during the copy")) << r.err;
  EXPECT_TRUE(body("src") == original) << "the source is gone or holds other bytes";
  EXPECT_FALSE(exists("dst")) << "a target made of parts of two versions";
  EXPECT_EQ(p->count("POST", "uploadId="), 0) << "completed\n" << p->describe();
  EXPECT_EQ(deletions(*p), "") << p->describe();
  EXPECT_EQ(unfinishedUploads(), 0u);
}

// On AWS with SSE-KMS or SSE-C an ETag of 32 hex digits is no MD5 of the bytes, so a copy in one
// part has another ETag than its source though it holds exactly its bytes. The proxy makes the
// local gateway's answers look so: every HEAD of the source names SSE-KMS and an ETag that is no
// digest of its bytes (the same in each answer, as a store's would be), every part copy's answer
// names SSE-KMS. Each copy that rename, upload-attrs, replace and upload's metadata-only update
// make then succeeds, judged by the looks at the source alone. (S3 only: Azure has no such ETag.)
TEST_P(CopyFaults, OnePartCopiesOnAnEncryptingStoreSucceed) {
  if (store().az) GTEST_SKIP() << "an S3 encryption case";
  const std::string kmsEtag = "\"0123456789abcdef0123456789abcdef\"";
  const std::pair<std::string, std::string> kms = {"x-amz-server-side-encryption", "aws:kms"};
  struct Case {
    const char* name;
    const char* op;
    const char* src;  // the source key, under a first path element of the case's own
    const char* to;   // -to, or null
  } cases[] = {
      {"rename", "rename", "r/src", "r/dst"},
      {"upload-attrs", "upload-attrs", "a/src", nullptr},
      {"replace", "replace", "p/src", "p-target"},
      {"upload, metadata only", "upload", "u/src", nullptr},
  };
  const std::string data = "ten bytes!";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    put(k.src, data);
    const std::string path = dir_.write(k.src, data);
    auto p = proxy();
    FaultRule heads;
    heads.method = "HEAD";
    heads.targetContains = std::string("/") + k.src;
    heads.times = FaultRule::kAlways;
    heads.fault.answerHeaders = {{"ETag", kmsEtag}, kms};
    p->addRule(heads);
    FaultRule parts;
    parts.method = "PUT";
    parts.targetContains = "partNumber=";
    parts.times = FaultRule::kAlways;
    parts.fault.answerHeaders = {kms};
    p->addRule(parts);
    std::vector<std::string> extra = {"-v", "-vm", "2"};  // debug lines on standard error
    if (k.to) extra.insert(extra.end(), {"-to", k.to});
    if (std::string(k.op) == "upload") {
      extra.insert(extra.end(), {"-E", kmsEtag.substr(1, kmsEtag.size() - 2), "-tagforge"});
    }

    RunOutput r = run(k.op, k.src, path, extra);
    throughProxy(nullptr);
    EXPECT_EQ(r.status, 0) << r.describe() << p->describe();
    EXPECT_GE(p->count("PUT", "partNumber=1"), 1) << "no copy in one part\n" << p->describe();
    EXPECT_TRUE(contains(r.err, "is no MD5 of its bytes, not compared")) << r.describe();
    const std::string copy = k.to ? k.to : k.src;
    EXPECT_EQ(body(copy), data);
    // A plain rename keeps the source's metadata; the others give the copy the file's.
    auto now = props(copy);
    EXPECT_EQ(now && metaValue(*now, "zel-mode"), std::string(k.op) != "rename");
    if (std::string(k.op) == "rename" || std::string(k.op) == "replace") {
      EXPECT_FALSE(exists(k.src)) << "the copied source stayed";
    }
    EXPECT_EQ(unfinishedUploads(), 0u);
  }
}

BF_INSTANTIATE_ON_BOTH_STORES(CopyFaults);

}  // namespace
}  // namespace bf::itest
