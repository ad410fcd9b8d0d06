// What only S3's copy, rename and replace do, against the local S3 store, checked with the
// independent client: the refusal of copy in segmented mode; multipart copies with a lowered part
// size (byte-identical, bounded part requests, aborted on failure with no upload left behind);
// the metadata each copy path gives the target; -pmode 11 with the old file back; the segmented
// cleanup of an earlier target; replace with its deletions and its 0-size case. What both stores
// do is in rename_copy_test.cc.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "src/connections/request_connection.h"
#include "src/errors/transfer_error.h"
#include "src/ops/s3/copy.h"
#include "src/request/operations.h"
#include "tests/integration/stores/store_config.h"
#include "tests/integration/stores/store_ops_fixture.h"

namespace bf::itest {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
// The smallest part a multipart upload accepts, used as the lowered copy part size.
constexpr int64_t kTestPartSize = 5 * kMiB;

// A copy source known only by its length: the copy is pinned to no version.
ObjectInfo unpinned(int64_t length) {
  ObjectInfo info;
  info.contentLength = length;
  return info;
}

class RenameCopyS3 : public S3StoreTest {
 protected:
  std::string tag() const override { return "cpr"; }

  // A request record for calling multiPartCopy in this process.
  config request(int64_t operation) const {
    config c = localStoreConfig(false, bucket_);
    c.partSizeKib = 8192;
    c.operation = operation;
    c.elogInfo->ReqIdStr = "9";
    c.elogInfo->VerboseMode = 1;  // error lines on standard error, no trace lines
    return c;
  }

  // Multipart uploads begun in the bucket and never completed or aborted.
  size_t unfinishedUploads() const {
    auto j = JsonValue::parse(storeClientOk({"s3", "uploads", bucket_}));
    EXPECT_TRUE(j.has_value());
    return j ? j->items().size() : 0;
  }
};

// ---- copy ---------------------------------------------------------------------------------

// Only S3's copy refuses segmented mode, before it looks at the source.
TEST_F(RenameCopyS3, CopyRefusesSegmentedMode) {
  RunOutput r =
      run("copy", "missing", dir_.file("x"), {"-to", "t", "-mode", "segmented", "-vm", "2"});
  EXPECT_EQ(r.status, 156) << r.describe();
  EXPECT_TRUE(contains(r.out + r.err, "copy is not suppoted in chunky mode!")) << r.describe();
  EXPECT_FALSE(exists("t"));
}

// ---- multiPartCopy ------------------------------------------------------------------------

TEST_F(RenameCopyS3, MultipartCopyIsByteIdenticalWithAtMostNinePartsInFlight) {
  // Eleven parts of the lowered size, the last one of a single byte.
  const std::string data = patternBytes(static_cast<size_t>(10 * kTestPartSize + 1), 3);
  put("src/big", data, {"old=1"});
  config c = request(kOpRename);
  RequestConnection conn;
  ASSERT_EQ(obtainConnection(c, &conn), nullptr);

  std::mutex mu;
  int inFlight = 0, maxInFlight = 0, started = 0;
  CopyTuning tuning;
  tuning.smallPartSize = kTestPartSize;
  tuning.partObserver = [&](bool starting) {
    std::lock_guard<std::mutex> g(mu);
    if (starting) {
      ++started;
      maxInFlight = std::max(maxInFlight, ++inFlight);
    } else {
      --inFlight;
    }
  };
  Err e = multiPartCopy(c, conn, bucket_, "src/big", bucket_,
                        unpinned(static_cast<int64_t>(data.size())), "dst/big", {{"zel-uid", "7"}},
                        tuning);
  ASSERT_EQ(e, nullptr) << errText(e);
  EXPECT_EQ(started, 11);
  EXPECT_LE(maxInFlight, kCopyMaxInFlight);
  EXPECT_TRUE(body("dst/big") == data) << "copied bytes differ";
  auto h = props("dst/big");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->str("etag").ends_with("-11\"")) << h->str("etag");
  // A multipart copy always takes the map it was given.
  EXPECT_EQ(metaValue(*h, "zel-uid"), "7");
  EXPECT_FALSE(metaValue(*h, "old"));
  EXPECT_EQ(unfinishedUploads(), 0u);
}

TEST_F(RenameCopyS3, MetadataOfEachCopyPath) {
  put("empty", "", {"old=1"});
  put("six", std::string(static_cast<size_t>(6 * kMiB), 's'), {"old=1"});
  struct Case {
    const char* name;
    const char* source;
    int64_t length;
    int64_t operation;
    int64_t pMode;
    bool gcs;
    bool wantNewMetadata;
  } cases[] = {
      {"empty object, plain rename keeps the source's", "empty", 0, kOpRename, 0, false, false},
      {"empty object, upload-attrs replaces", "empty", 0, kOpUploadAttrs, 0, false, true},
      {"empty object, upload replaces", "empty", 0, kOpUpload, 0, false, true},
      {"-gcs, rename with -pmode 11 replaces", "six", 6 * kMiB, kOpRename, 11, true, true},
      {"-gcs, plain rename keeps the source's", "six", 6 * kMiB, kOpRename, 0, true, false},
      {"multipart, plain rename takes the map", "six", 6 * kMiB, kOpRename, 0, false, true},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    config c = request(k.operation);
    c.pMode = k.pMode;
    c.gcs = k.gcs;
    RequestConnection conn;
    ASSERT_EQ(obtainConnection(c, &conn), nullptr);
    const std::string target = "t" + std::to_string(n++);
    CopyTuning tuning;
    tuning.smallPartSize = kTestPartSize;
    Err e = multiPartCopy(c, conn, bucket_, k.source, bucket_, unpinned(k.length), target,
                          {{"zel-gid", "5"}}, tuning);
    ASSERT_EQ(e, nullptr) << errText(e);
    auto h = props(target);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->str("contentLength"), std::to_string(k.length));
    EXPECT_EQ(metaValue(*h, "zel-gid").has_value(), k.wantNewMetadata);
    EXPECT_EQ(metaValue(*h, "old").has_value(), !k.wantNewMetadata);
  }
  // The single request also starts a multipart upload; it must not stay behind.
  EXPECT_EQ(unfinishedUploads(), 0u);
}

TEST_F(RenameCopyS3, FailedPartCopyAbortsTheUpload) {
  put("six", std::string(static_cast<size_t>(6 * kMiB), 's'));
  struct Case {
    const char* name;
    const char* source;
    int64_t length;  // as the caller claims it
    int wantStatus;
  } cases[] = {
      // The third part lies beyond the object's end.
      {"length larger than the object", "six", 3 * kTestPartSize, 168},
      {"source missing", "gone", 3 * kTestPartSize, 136},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    config c = request(kOpRename);
    RequestConnection conn;
    ASSERT_EQ(obtainConnection(c, &conn), nullptr);
    CopyTuning tuning;
    tuning.smallPartSize = kTestPartSize;
    Err e =
        multiPartCopy(c, conn, bucket_, k.source, bucket_, unpinned(k.length), "never", {}, tuning);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(contains(errText(e), "multiPartCopy: Error uploading part : ")) << errText(e);
    EXPECT_EQ(exitStatusOf(e), k.wantStatus) << errText(e);
    EXPECT_FALSE(exists("never"));
    EXPECT_EQ(unfinishedUploads(), 0u);
  }
}

// ---- rename -------------------------------------------------------------------------------

TEST_F(RenameCopyS3, RenameWithPmode11KeepsTheOldObjectWhenTheOldFileIsBack) {
  dir_.write("cache/n", "new");
  dir_.write("cache/o", "recreated");
  put("o", "old data");
  RunOutput r = run("rename", "o", dir_.file("cache/o"), {"-to", "n", "-pmode", "11"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(body("o"), "old data");
  EXPECT_EQ(body("n"), "old data");
}

// With an attribute buffer large enough for a metadata object, the rename that ends early
// (old file back) still leaves the new object with its own metadata object, and the old
// object's metadata object untouched.
TEST_F(RenameCopyS3, RenameWithPmode11AndTheOldFileBackKeepsTheNewMetadataObject) {
  const std::string value(2000, 'v');
  const std::string newPath = dir_.write("cache/n", "new");
  ASSERT_EQ(::setxattr(newPath.c_str(), "user.k", value.data(), value.size(), 0), 0);
  dir_.write("cache/o", "recreated");
  put("o", "old data");
  put(".zel/o", "the old object's buffer");
  RunOutput r = run("rename", "o", dir_.file("cache/o"), {"-to", "n", "-pmode", "11"});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto h = props("n");
  ASSERT_TRUE(h);
  EXPECT_EQ(metaValue(*h, "zel-xattr"), "yes");
  ASSERT_TRUE(exists(".zel/n")) << "the new object names a metadata object it does not have";
  EXPECT_EQ(body(".zel/n"), attrBuffer(newPath));
  EXPECT_EQ(body(".zel/o"), "the old object's buffer");
}

TEST_F(RenameCopyS3, SegmentedRenameRemovesTheEarlierTargetsBlocks) {
  put("0-dir/a", "first block", {"zel-size=30", "zel-blockuid=NEW"});
  // An earlier file under the new name: 20 MiB in 8 MiB blocks, so blocks 1 and 2 exist.
  put("0-dir/b", "old first block", {"zel-size=20971520", "zel-blockuid=OLD"});
  for (const char* k : {"1-OLD", "2-OLD", "3-OLD", "1-NEW"}) put(k, "block");
  RunOutput r = run("rename", "dir/a", dir_.file("cache/dir/a"),
                    {"-to", "dir/b", "-mode", "segmented", "-blocksize-kib", "8192"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(names(), (std::vector<std::string>{"0-dir/b", "1-NEW", "3-OLD"}));
  EXPECT_EQ(body("0-dir/b"), "first block");
}

// A recorded size near 2^63 does not make the cleanup run on for ever: it stops at the first
// block that does not exist.
TEST_F(RenameCopyS3, SegmentedRenameCleanupEndsAtTheLastExistingBlock) {
  put("0-dir/a", "first block", {"zel-size=30", "zel-blockuid=NEW"});
  put("0-dir/b", "old first block", {"zel-size=9223372036854775807", "zel-blockuid=BIG"});
  for (const char* k : {"1-BIG", "2-BIG"}) put(k, "block");
  RunOutput r =
      run("rename", "dir/a", dir_.file("cache/dir/a"),
          {"-to", "dir/b", "-mode", "segmented", "-blocksize-kib", "8192", "-v", "-vm", "2"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(names(), (std::vector<std::string>{"0-dir/b"}));
  EXPECT_TRUE(contains(r.err, "rename (chunky): block 3 not found")) << r.err;
  EXPECT_FALSE(contains(r.err, "rename (chunky): block 4;")) << r.err;
}

// A rename tried again after its copy went through (its delete failed) finds its own copy under
// the new name: the blocks that copy names are the source's, and they stay.
TEST_F(RenameCopyS3, SegmentedRenameTriedAgainKeepsTheSourcesBlocks) {
  for (const char* k : {"0-dir/a", "0-dir/b"}) {
    put(k, "first block", {"zel-size=20971520", "zel-blockuid=SAME"});
  }
  for (const char* k : {"1-SAME", "2-SAME"}) put(k, "block");
  RunOutput r = run("rename", "dir/a", dir_.file("cache/dir/a"),
                    {"-to", "dir/b", "-mode", "segmented", "-blocksize-kib", "8192"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(names(), (std::vector<std::string>{"0-dir/b", "1-SAME", "2-SAME"}));
}

// ---- replace ------------------------------------------------------------------------------

TEST_F(RenameCopyS3, ReplaceCopiesAndDeletesTheSourcesSiblings) {
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> wantKeys;
  } cases[] = {
      {"target elsewhere", "b/x", {"a/sub/z", "b/x", "other/w"}},
      {"target among the deleted names is kept", "a/t", {"a/sub/z", "a/t", "other/w"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (const char* key : {"a/x", "a/y", "a/sub/z", "other/w"}) put(key, key, {"old=1"});
    const std::string path = dir_.write("r", "file");
    ASSERT_EQ(::chown(path.c_str(), 77, 88), 0);
    RunOutput r = run("replace", "a/x", path, {"-to", k.target, "-file-size", "4"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(names(), k.wantKeys);
    EXPECT_EQ(body(k.target), "a/x");
    auto h = props(k.target);
    ASSERT_TRUE(h);
    EXPECT_EQ(metaValue(*h, "zel-uid"), "77");
    EXPECT_FALSE(metaValue(*h, "old"));
    storeClientOk({"s3", "rb", bucket_, "--force"});
    storeClientOk({"s3", "mb", bucket_});
  }
}

TEST_F(RenameCopyS3, ReplaceZeroSizeCases) {
  const std::string path = dir_.write("r", "");
  struct Case {
    const char* name;
    bool sourcePresent;
    const char* fileSize;
    int wantStatus;
    std::vector<std::string> wantKeys;
  } cases[] = {
      {"empty source object: one CopyObject with the fresh metadata",
       true,
       "0",
       0,
       {"a/sub/z", "t"}},
      {"missing source with -file-size 0: siblings deleted, then not found",
       false,
       "0",
       136,
       {"a/sub/z"}},
      {"missing source with a size: nothing deleted", false, "5", 136, {"a/sub/z", "a/y"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.sourcePresent) put("a/x", "", {"old=1"});
    put("a/y", "y");
    put("a/sub/z", "z");
    RunOutput r = run("replace", "a/x", path, {"-to", "t", "-file-size", k.fileSize});
    EXPECT_EQ(r.status, k.wantStatus) << r.describe();
    EXPECT_EQ(names(), k.wantKeys);
    if (k.sourcePresent) {
      auto h = props("t");
      ASSERT_TRUE(h);
      EXPECT_EQ(h->str("contentLength"), "0");
      EXPECT_TRUE(metaValue(*h, "zel-mode"));
      EXPECT_FALSE(metaValue(*h, "old"));
    }
    storeClientOk({"s3", "rb", bucket_, "--force"});
    storeClientOk({"s3", "mb", bucket_});
  }
}

}  // namespace
}  // namespace bf::itest
