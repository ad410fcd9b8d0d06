// The write side of both stores through the fault proxy. Each row of a table puts one fault at
// one request of an upload (or, on S3, of a rename's copy), and afterwards the exit status tells
// the truth, the object under the target name is the previous good one or exactly the new bytes,
// no multipart upload is left open, and no stamp names bytes that the cached file does not hold.
// A request with a body that is sent again after a fault (PUT, UploadPart, Put Block) carries its
// whole body again.
//
// Two rows of this matrix are in write_races_test.cc (S3): a rename whose source is replaced
// before its part copy, and a file rewritten between the parts of a multipart upload; the Azure
// counterpart of the latter is here. -rename names a temporary file of a download and is refused
// for every other operation, so the write side has no variant with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/stores/store_ops_fixture.h"
#include "tests/integration/support/fault_proxy.h"

namespace bf::itest {
namespace {

using Kind = Fault::Kind;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;
// Any status passes the row's own check; the invariants alone judge the outcome.
constexpr int kAnyStatus = -1;

enum class Stores { kBoth, kS3, kAzure };

// How the upload is sent: one request with the whole body (S3: PutObject; Azure: one Put Block
// and the block list), or in parts (S3: three parts of a multipart upload, five at a time;
// Azure: four blocks, one at a time).
enum class Shape { kOneRequest, kParts };

// The request a row's fault hits, by what it does on either store.
enum class Step {
  kWhole,       // S3: the PutObject; Azure: the one Put Block
  kSecondPart,  // S3: UploadPart 2; Azure: the second Put Block
  kCommit,      // S3: CompleteMultipartUpload; Azure: Put Block List
  kStampHead,   // the HEAD (Get Blob Properties) that reads the time to stamp
};

// What else happens around the fault.
enum class Also {
  kNothing,
  kRewriteFile,  // the cached file is rewritten (same size, later time) as the request goes out
  kReplaceBeforeRetry,  // another writer replaces the object before the request is sent again
  kReplaceObject,       // another writer replaces the object as the request goes out
};

constexpr Shape kParts = Shape::kParts;
constexpr Step kPart2 = Step::kSecondPart;
constexpr Step kCommit = Step::kCommit;

struct Row {
  const char* name;
  Stores stores = Stores::kBoth;
  Shape shape = Shape::kOneRequest;
  Step step = Step::kWhole;
  Kind kind = Kind::kForward;
  double share = 0;  // kCutRequest
  int times = 1;
  bool forwardFirst = false;  // kErrorIn200
  int status = 0;             // the exit status expected, or kAnyStatus
  // A bodied request hit by the fault is sent again, with its whole body.
  bool sentAgain = false;
  Also also = Also::kNothing;
};

bool appliesTo(Stores s, const StoreKind& k) {
  return s == Stores::kBoth || (s == Stores::kAzure) == k.az;
}

class WriteFaults : public StoreParamTest {
 protected:
  std::string tag() const override { return "wflt"; }

  // The size of the upload and the block size that gives its shape on this store.
  size_t sizeOf(Shape s) const {
    if (s == Shape::kOneRequest) return 100000;
    return store().az ? 3 * kMiB + 1000 : 11 * kMiB;
  }
  std::string blockKib() const { return store().az ? "1024" : "5120"; }
  // The body length of the request a step names.
  size_t bodyOf(Step s, Shape shape) const {
    if (s == Step::kWhole) return sizeOf(shape);
    return store().az ? kMiB : 5 * kMiB;
  }

  // The rule that picks the step's request.
  FaultRule ruleFor(Step s) const {
    FaultRule r;
    switch (s) {
      case Step::kWhole:
        r.method = "PUT";
        r.targetContains = store().az ? "blockid=" : "";
        break;
      case Step::kSecondPart:
        r.method = "PUT";
        r.targetContains = store().az ? "blockid=" : "partNumber=2&";
        r.nth = store().az ? 2 : 1;
        break;
      case Step::kCommit:
        r.method = store().az ? "PUT" : "POST";
        r.targetContains = store().az ? "comp=blocklist" : "uploadId=";
        break;
      case Step::kStampHead:
        r.method = "HEAD";
        break;
    }
    return r;
  }

  size_t unfinishedUploads() const {
    if (store().az) return 0;  // Azure has no upload to leave open: uncommitted blocks expire
    auto j = JsonValue::parse(storeClientOk({"s3", "uploads", bucket_}));
    return j ? j->items().size() : 0;
  }
  std::optional<std::string> bodyIfAny(const std::string& name) const {
    if (!exists(name)) return std::nullopt;
    return body(name);
  }
  std::string etagOf(const std::string& name) const {
    auto p = props(name);
    return p ? p->str("etag") : std::string();
  }

  // The invariants of every row: the object under `name` is one of `allowed` (nullopt: none),
  // the file at stampPath is stamped only when the status is 0 and the object holds the file's
  // bytes, and then with the object's ETag; status 0 means exactly that; no multipart upload is
  // open.
  void expectTruthful(const RunOutput& r, const std::string& name,
                      const std::vector<std::optional<std::string>>& allowed,
                      const std::string& stampPath) const {
    const std::optional<std::string> now = bodyIfAny(name);
    bool known = false;
    for (const auto& a : allowed) known = known || now == a;
    EXPECT_TRUE(known) << "the object under " << name << " is none of the versions it may be ("
                       << (now ? std::to_string(now->size()) + " bytes" : "none") << ")";
    const std::string file = readFile(stampPath);
    const std::string stamp = stampedEtag(stampPath);
    if (!stamp.empty()) {
      EXPECT_EQ(r.status, 0) << "a failed request left a stamp";
      EXPECT_TRUE(now == file) << "the stamp names an object that is not the file's bytes";
      EXPECT_EQ(stamp, etagOf(name)) << "the stamp names another version";
    }
    if (r.status == 0) {
      EXPECT_TRUE(now == file) << "status 0, but the object is not the file's bytes";
      EXPECT_FALSE(stamp.empty()) << "status 0 without a stamp";
    }
    EXPECT_EQ(unfinishedUploads(), 0u) << "a multipart upload was left open";
  }

  // A fresh proxy whose runs go through it until the next throughProxy(nullptr).
  FaultProxy& useProxy(std::unique_ptr<FaultProxy>* holder) {
    *holder = std::make_unique<FaultProxy>(store().endpoint());
    EXPECT_EQ((*holder)->error(), "");
    throughProxy(holder->get());
    return **holder;
  }

  // Runs the rows of the table that apply to this store: each uploads a file of new bytes over
  // a previous object through a proxy with the row's fault.
  void runUploadRows(const std::vector<Row>& rows) {
    int n = 0;
    bool ran = false;
    for (const Row& row : rows) {
      if (!appliesTo(row.stores, store())) continue;
      ran = true;
      SCOPED_TRACE(row.name);
      const std::string name = "u" + std::to_string(n++);
      const size_t size = sizeOf(row.shape);
      const std::string previous = patternBytes(size / 2 + 3, 1);
      const std::string fresh = patternBytes(size, 2);
      const std::string theirs = "another writer's bytes";
      put(name, previous);
      const std::string path = dir_.write(name, fresh);

      std::unique_ptr<FaultProxy> holder;
      FaultProxy& proxy = useProxy(&holder);
      FaultRule rule = ruleFor(row.step);
      rule.times = row.times;
      rule.fault.kind = row.kind;
      rule.fault.cutShare = row.share;
      rule.fault.forwardFirst = row.forwardFirst;
      if (row.also == Also::kRewriteFile) {
        rule.fault.beforeForward = [path, size] {
          std::ofstream(path, std::ios::binary | std::ios::trunc) << patternBytes(size, 3);
          struct timespec ts[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 60, 0}};
          ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
        };
      }
      if (row.also == Also::kReplaceObject) {
        rule.fault.beforeForward = [this, name, theirs] { put(name, theirs); };
      }
      proxy.addRule(rule);
      if (row.also == Also::kReplaceBeforeRetry) {
        FaultRule next = ruleFor(row.step);
        next.nth = rule.nth + rule.times;
        next.fault.beforeForward = [this, name, theirs] { put(name, theirs); };
        proxy.addRule(next);
      }
      RunOutput r =
          run("upload", name, path, {"-setetag", "-blocksize-kib", blockKib(), "-vm", "1"});
      throughProxy(nullptr);
      SCOPED_TRACE(r.describe() + proxy.describe());

      if (row.status != kAnyStatus) {
        EXPECT_EQ(r.status, row.status);
      }
      std::vector<std::optional<std::string>> allowed = {previous, fresh};
      if (row.also == Also::kReplaceBeforeRetry || row.also == Also::kReplaceObject) {
        allowed.push_back(theirs);
      }
      expectTruthful(r, name, allowed, path);
      if (row.sentAgain) expectSentAgain(proxy, row.kind, bodyOf(row.step, row.shape));
      if (row.also == Also::kRewriteFile) {
        EXPECT_EQ(body(name), previous);
        const FaultRule commit = ruleFor(Step::kCommit);
        EXPECT_EQ(proxy.count(commit.method, commit.targetContains), 0)
            << "the parts of a changed file were committed";
      }
    }
    if (!ran) GTEST_SKIP() << "no row of this table applies to " << store().name;
  }

  // The request that met the fault was sent again to the same target, with all `length` bytes
  // of its body.
  static void expectSentAgain(const FaultProxy& proxy, Kind kind, size_t length) {
    const std::vector<SeenRequest> seen = proxy.seen();
    size_t i = 0;
    while (i < seen.size() && seen[i].fault != kind) ++i;
    ASSERT_LT(i, seen.size()) << "no request met the fault";
    bool again = false;
    for (size_t j = i + 1; j < seen.size(); ++j) {
      if (seen[j].method != seen[i].method || seen[j].target != seen[i].target) continue;
      again = true;
      EXPECT_EQ(seen[j].bodyLength, static_cast<int64_t>(length))
          << "a retry sent part of its body";
    }
    EXPECT_TRUE(again) << "the request was not sent again";
  }
};

// A request body cut short and the connection reset: the store never keeps the cut body, and
// the request is sent again whole.
TEST_P(WriteFaults, RequestBodyCutShort) {
  constexpr Kind kCut = Kind::kCutRequest;
  runUploadRows({
      {.name = "whole body cut at 0%", .kind = kCut, .share = 0.0, .sentAgain = true},
      {.name = "whole body cut at 50%", .kind = kCut, .share = 0.5, .sentAgain = true},
      {.name = "whole body cut at 99%", .kind = kCut, .share = 0.99, .sentAgain = true},
      {.name = "second part cut at 50%",
       .shape = kParts,
       .step = kPart2,
       .kind = kCut,
       .share = 0.5,
       .sentAgain = true},
      {.name = "commit cut at 50%", .shape = kParts, .step = kCommit, .kind = kCut, .share = 0.5},
  });
}

// 503 SlowDown (on Azure a 503 all the same) and then success; and a part that meets it on
// every try, which fails the upload and leaves the previous object.
TEST_P(WriteFaults, SlowDownAnswers) {
  constexpr Kind k503 = Kind::kSlowDown;
  runUploadRows({
      {.name = "whole body, once", .kind = k503, .sentAgain = true},
      {.name = "second part, once",
       .shape = kParts,
       .step = kPart2,
       .kind = k503,
       .sentAgain = true},
      {.name = "second part, every try",
       .shape = kParts,
       .step = kPart2,
       .kind = k503,
       .times = FaultRule::kAlways,
       .status = 235},
  });
}

// The request that commits the upload: closed before it reaches the store (sent again); its
// answer lost after the store committed, so that the commit is sent again for an upload that is
// complete already (the local stores commit it again: status 0; a store that answers
// NoSuchUpload fails the request, and the invariants allow either), and once more with another
// writer's object in place before that second commit (the local stores refuse it: 235); or (S3)
// answered 200 with an error document, as S3 does when CompleteMultipartUpload fails after its
// status line was sent: the upload is then not complete, unless the store saw the request.
// Last, another writer's object in place after a commit that went well, before the stamp: the
// stamp must name the committed version, whose ETag S3 stores other than S3 may leave out of
// the commit's answer.
TEST_P(WriteFaults, CommitFaults) {
  runUploadRows({
      {.name = "closed before it reaches the store",
       .shape = kParts,
       .step = kCommit,
       .kind = Kind::kStallSilent},
      {.name = "answer lost after the store committed",
       .shape = kParts,
       .step = kCommit,
       .kind = Kind::kDropAnswer,
       .status = kAnyStatus},
      {.name = "answer lost, object replaced before the commit is sent again",
       .shape = kParts,
       .step = kCommit,
       .kind = Kind::kDropAnswer,
       .status = kAnyStatus,
       .also = Also::kReplaceBeforeRetry},
      {.name = "error document in a 200 answer",
       .stores = Stores::kS3,
       .shape = kParts,
       .step = kCommit,
       .kind = Kind::kErrorIn200,
       .status = 235},
      {.name = "error document in a 200 answer after the store completed",
       .stores = Stores::kS3,
       .shape = kParts,
       .step = kCommit,
       .kind = Kind::kErrorIn200,
       .forwardFirst = true,
       .status = 235},
      {.name = "object replaced after the commit",
       .shape = kParts,
       .step = Step::kStampHead,
       .status = 235,
       .also = Also::kReplaceObject},
  });
}

// A file rewritten (same size, later time) while its blocks are sent: the block list is never
// committed and the previous blob stays. The S3 row is
// WriteRaces.MultipartUploadOfAFileChangedMidwayKeepsThePreviousObject.
TEST_P(WriteFaults, FileRewrittenBetweenBlocks) {
  runUploadRows({
      {.name = "rewritten before the second block",
       .stores = Stores::kAzure,
       .shape = kParts,
       .step = kPart2,
       .status = 235,
       .also = Also::kRewriteFile},
  });
}

// upload -E of an unchanged file with new attributes rewrites only the metadata (S3: a copy onto
// itself, pinned to the ETag the HEAD saw; Azure: Set Blob Metadata). Another writer replaces
// the object after that HEAD: before the rewrite, or after it and before the stamp. The other
// writer's object stays whole, and the file, which holds the earlier bytes, is not stamped with
// its ETag.
TEST_P(WriteFaults, MetadataOnlyUpdateOfAReplacedObject) {
  struct Case {
    const char* name;
    FaultRule s3, azure;  // the request before which the object is replaced
  };
  auto before = [](const char* method, const char* target, int nth) {
    FaultRule r;
    r.method = method;
    r.targetContains = target;
    r.nth = nth;
    return r;
  };
  const Case cases[] = {
      // S3: the copy's CreateMultipartUpload comes right after the HEAD.
      {"replaced before the rewrite", before("POST", "?uploads", 1),
       before("PUT", "comp=metadata", 1)},
      // S3: HEADs of the check, of the copy's source check, then of the stamp.
      {"replaced before the stamp", before("HEAD", "", 3), before("HEAD", "", 2)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "m" + std::to_string(n++);
    const std::string data = patternBytes(70000, 4);
    // Longer, so that a part copy of the earlier length would succeed.
    const std::string theirs = patternBytes(90000, 6);
    const std::string etag = putStamped(name, data).etag;
    const std::string path = dir_.write(name, data);
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);  // attributes the object does not have yet

    std::unique_ptr<FaultProxy> holder;
    FaultProxy& proxy = useProxy(&holder);
    FaultRule rule = store().az ? c.azure : c.s3;
    rule.fault.beforeForward = [this, name, theirs] { put(name, theirs); };
    proxy.addRule(rule);
    RunOutput r = run("upload", name, path,
                      {"-E", etag.substr(1, etag.size() - 2), "-tagforge", "-setetag", "-vm", "1"});
    throughProxy(nullptr);
    SCOPED_TRACE(r.describe() + proxy.describe());

    EXPECT_EQ(r.status, 235);
    EXPECT_EQ(body(name), theirs) << "the other writer's object was not left whole";
    expectTruthful(r, name, {theirs}, path);
    EXPECT_EQ(proxy.count("PUT", store().az ? "blockid=" : "partNumber="), store().az ? 0 : 1)
        << "the data was sent instead of the metadata alone";
  }
}

// An S3 rename copies the object with a multipart copy, whose CompleteMultipartUpload meets the
// faults of the commit above. The target is absent or exactly the source's bytes, the source is
// deleted only by a rename that succeeds, and only then is the renamed file stamped. (Azure
// renames with Start Copy, which has no commit.)
TEST_P(WriteFaults, RenameCopyCommitFaults) {
  if (store().az) GTEST_SKIP() << "an Azure copy has no commit";
  struct Case {
    const char* name;
    Kind kind;
    bool forwardFirst;
    int status;
  };
  const Case cases[] = {
      {"closed before it reaches the store", Kind::kStallSilent, false, 0},
      {"answer lost after the store completed", Kind::kDropAnswer, false, kAnyStatus},
      {"error document in a 200 answer", Kind::kErrorIn200, false, 235},
      {"error document in a 200 answer after the store completed", Kind::kErrorIn200, true, 235},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = "src" + std::to_string(n), to = "dst" + std::to_string(n++);
    const std::string data = patternBytes(60000, 5);
    put(from, data);
    const std::string newPath = dir_.write("cache/" + to, data);  // the cache renamed it already

    std::unique_ptr<FaultProxy> holder;
    FaultProxy& proxy = useProxy(&holder);
    FaultRule rule = ruleFor(kCommit);
    rule.fault.kind = c.kind;
    rule.fault.forwardFirst = c.forwardFirst;
    proxy.addRule(rule);
    RunOutput r =
        run("rename", from, dir_.file("cache/" + from), {"-to", to, "-setetag", "-vm", "1"});
    throughProxy(nullptr);
    SCOPED_TRACE(r.describe() + proxy.describe());

    if (c.status != kAnyStatus) {
      EXPECT_EQ(r.status, c.status);
    }
    expectTruthful(r, to, {std::nullopt, data}, newPath);
    if (r.status == 0) {
      EXPECT_FALSE(exists(from)) << "a rename that succeeded kept its source";
    } else {
      EXPECT_EQ(bodyIfAny(from), data) << "a rename that failed lost its source";
    }
  }
}

BF_INSTANTIATE_ON_BOTH_STORES(WriteFaults);

}  // namespace
}  // namespace bf::itest
