// Content checks of uploads on both stores, through the fault proxy: every body goes out with its
// Content-MD5 (S3 PutObject and UploadPart; Azure Put Block, and Put Block List sets the blob's
// Content-MD5 to the whole body's), so a byte changed on the way is refused by the store, sent
// again, and, when it is changed on every try, fails the request with status 239 while the
// previous object stays and nothing is stamped. With BLOBFERRY_CONTENT_CHECKS=off no digest is
// sent. Each row uploads a file of new bytes over a previous object, in one request or in parts.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/util/md5.h"
#include "tests/integration/stores/store_ops_fixture.h"
#include "tests/integration/support/fault_proxy.h"

namespace bf::itest {
namespace {

using Kind = Fault::Kind;

constexpr size_t kMiB = 1024 * 1024;
// Tries of one request: the first and three retries.
constexpr int kTries = 4;

// One request with the whole body (S3: PutObject; Azure: one Put Block and the block list), or
// in parts (S3: three parts of a multipart upload; Azure: four blocks).
enum class Shape { kOneRequest, kParts };

// Which request meets the flip.
enum class Target { kNone, kBody, kCommit };

struct Row {
  const char* name;
  Shape shape = Shape::kOneRequest;
  Target target = Target::kNone;
  int times = 1;  // tries that meet the flip
  bool checksOff = false;
  bool s3Only = false;
  int status = 0;
};

class UploadChecks : public StoreParamTest {
 protected:
  std::string tag() const override { return "uchk"; }

  size_t sizeOf(Shape s) const {
    if (s == Shape::kOneRequest) return 100000;
    return store().az ? 3 * kMiB + 1000 : 11 * kMiB;
  }
  size_t partSize() const { return store().az ? kMiB : 5 * kMiB; }
  std::string blockKib() const { return store().az ? "1024" : "5120"; }

  // The rule that picks the request a row's flip hits: the one body (the second part or block),
  // or the commit of the parts.
  FaultRule ruleFor(const Row& row) const {
    FaultRule r;
    r.method = "PUT";
    if (row.target == Target::kCommit) {
      r.method = store().az ? "PUT" : "POST";
      r.targetContains = store().az ? "comp=blocklist" : "uploadId=";
    } else if (row.shape == Shape::kOneRequest) {
      r.targetContains = store().az ? "blockid=" : "";
    } else {
      r.targetContains = store().az ? "blockid=" : "partNumber=2&";
      r.nth = store().az ? 2 : 1;
    }
    r.times = row.times;
    r.fault.kind = Kind::kFlipRequestByte;
    r.fault.cutShare = 0.5;
    return r;
  }

  // The Base64 MD5 of each part of data, as its request's Content-MD5 must state it.
  std::set<std::string> partDigests(const std::string& data, Shape shape) const {
    std::set<std::string> out;
    const size_t step = shape == Shape::kOneRequest ? data.size() : partSize();
    for (size_t at = 0; at < data.size(); at += step) {
      out.insert(md5Base64(md5Of(std::string_view(data).substr(at, step))));
    }
    return out;
  }

  // The request that met the flip was sent `flipped` times in all, each time changed, and (when
  // it then went through) once more unchanged.
  static void expectSentAgain(const FaultProxy& proxy, int flipped) {
    const std::vector<SeenRequest> seen = proxy.seen();
    const SeenRequest* first = nullptr;
    int changed = 0, clean = 0;
    for (const SeenRequest& s : seen) {
      if (s.fault == Kind::kFlipRequestByte) {
        if (!first) first = &s;
        ++changed;
      } else if (first && s.method == first->method && s.target == first->target) {
        ++clean;
      }
    }
    ASSERT_NE(first, nullptr) << "no request met the flip";
    EXPECT_EQ(changed, flipped);
    EXPECT_EQ(clean, flipped < kTries ? 1 : 0) << "the changed request was not sent again once";
  }

  size_t unfinishedUploads() const {
    if (store().az) return 0;  // uncommitted blocks have no upload to leave open
    auto j = JsonValue::parse(storeClientOk({"s3", "uploads", bucket_}));
    return j ? j->items().size() : 0;
  }

  // The digests on the wire: with checks on, every request that carried a body part states the
  // MD5 of a part of data, and in an upload that succeeded every part's MD5 was stated (Azure:
  // the commit states the whole body's); with checks off, none is stated.
  void expectDigestsOnTheWire(const FaultProxy& proxy, const std::string& data, const Row& row) {
    const std::set<std::string> parts = partDigests(data, row.shape);
    const std::string whole = md5Base64(md5Of(data));
    std::set<std::string> stated;
    for (const SeenRequest& s : proxy.seen()) {
      const bool commit =
          s.target.find(store().az ? "comp=blocklist" : "uploadId=") != std::string::npos &&
          s.target.find(store().az ? "blockid=" : "partNumber=") == std::string::npos;
      // The part of a resumable S3 upload's marker holds its manifest, not the file's bytes.
      const bool marker = s.target.find("partNumber=10000&") != std::string::npos;
      const bool bodyPart = s.method == "PUT" && s.bodyLength > 0 && !commit && !marker;
      if (row.checksOff) {
        EXPECT_EQ(s.contentMd5 + s.blobContentMd5, "") << s.method << " " << s.target;
        continue;
      }
      if (bodyPart) {
        EXPECT_EQ(parts.count(s.contentMd5), 1u)
            << s.method << " " << s.target << " states Content-MD5 \"" << s.contentMd5 << "\"";
        stated.insert(s.contentMd5);
      }
      if (store().az && commit && s.method == "PUT") {
        EXPECT_EQ(s.blobContentMd5, whole);
      }
    }
    // A failed upload may stop before its later parts.
    if (!row.checksOff && row.status == 0) {
      EXPECT_EQ(stated, parts);
    }
  }
};

TEST_P(UploadChecks, BytesChangedOnTheWayNeverReachTheObject) {
  const Shape kParts = Shape::kParts;
  const std::vector<Row> rows = {
      {.name = "one request, clean"},
      {.name = "parts, clean", .shape = kParts},
      {.name = "one request, changed once", .target = Target::kBody},
      {.name = "second part, changed once", .shape = kParts, .target = Target::kBody},
      {.name = "one request, changed on every try",
       .target = Target::kBody,
       .times = FaultRule::kAlways,
       .status = 239},
      {.name = "second part, changed on every try",
       .shape = kParts,
       .target = Target::kBody,
       .times = FaultRule::kAlways,
       .status = 239},
      // Azure's Put Block List carries Content-MD5 too, but the emulator does not check it (it
      // refuses the changed list as a malformed document): S3 only.
      {.name = "commit, changed once", .shape = kParts, .target = Target::kCommit, .s3Only = true},
      {.name = "checks off, one request, clean", .checksOff = true},
      {.name = "checks off, parts, clean", .shape = kParts, .checksOff = true},
  };
  int n = 0;
  for (const Row& row : rows) {
    if (row.s3Only && store().az) continue;
    SCOPED_TRACE(row.name);
    const std::string name = "u" + std::to_string(n++);
    const size_t size = sizeOf(row.shape);
    const std::string previous = patternBytes(size / 2 + 3, 1);
    const std::string fresh = patternBytes(size, 2);
    put(name, previous);
    const std::string path = dir_.write(name, fresh);

    FaultProxy proxy(store().endpoint());
    ASSERT_EQ(proxy.error(), "");
    if (row.target != Target::kNone) proxy.addRule(ruleFor(row));
    throughProxy(&proxy);
    RunOptions o;
    if (row.checksOff) o.env = {{"BLOBFERRY_CONTENT_CHECKS", "off"}};
    RunOutput r =
        run(objectArgs("upload", name, path, {"-setetag", "-blocksize-kib", blockKib()}), {}, o);
    throughProxy(nullptr);
    SCOPED_TRACE(r.describe() + proxy.describe());

    EXPECT_EQ(r.status, row.status);
    const std::string stamp = stampedEtag(path);
    if (row.status == 0) {
      EXPECT_EQ(body(name), fresh) << "status 0, but the object is not the file's bytes";
      EXPECT_FALSE(stamp.empty()) << "status 0 without a stamp";
      const std::optional<JsonValue> p = props(name);
      ASSERT_TRUE(p);
      EXPECT_EQ(stamp, p->str("etag"));
      // Azure keeps the whole body's MD5 that the commit set.
      if (store().az && !row.checksOff) {
        EXPECT_EQ(p->str("contentMD5"), md5Base64(md5Of(fresh)));
      }
    } else {
      EXPECT_EQ(body(name), previous) << "a failed upload did not leave the previous object";
      EXPECT_EQ(stamp, "") << "a failed upload stamped the file";
    }
    EXPECT_EQ(unfinishedUploads(), 0u) << "a multipart upload was left open";
    if (row.target != Target::kNone) expectSentAgain(proxy, row.times == 1 ? 1 : kTries);
    expectDigestsOnTheWire(proxy, fresh, row);
  }
}

BF_INSTANTIATE_ON_BOTH_STORES(UploadChecks);

}  // namespace
}  // namespace bf::itest
