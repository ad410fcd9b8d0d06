// The managed downloader and uploader against the local RADOS Gateway.
#include <fcntl.h>

#include "src/errors/system_errors.h"
#include "src/platform/s3/managed_download.h"
#include "src/platform/s3/managed_upload.h"
#include "tests/integration/stores/s3_test_support.h"

namespace bf::itest {
namespace {

constexpr int64_t KiB = 1024, MiB = 1024 * 1024;

class S3TransferTest : public S3BucketTest {
 protected:
  Err download(const std::string& key, std::string range, int64_t partSize, int concurrency,
               RecordingWriter* w, int64_t* n, std::optional<SysTime> ims = std::nullopt) {
    ManagedDownloader d(client_, {partSize, concurrency});
    GetObjectInput in;
    in.bucket = bucket_;
    in.key = key;
    in.range = std::move(range);
    in.ifModifiedSince = ims;
    return d.download(w, in, n);
  }
};

TEST_F(S3TransferTest, WholeDownloadsInExactParts) {
  struct Case {
    const char* name;
    int64_t size, partSize;
    int concurrency;
  } cases[] = {
      {"several parts, short last", 2 * MiB + 300 * KiB, 512 * KiB, 3},
      {"exact multiple", 2 * MiB, 512 * KiB, 8},
      {"one part larger than the object", 100 * KiB, 1 * MiB, 4},
      {"one byte", 1, 512 * KiB, 2},
      {"concurrency one", 1 * MiB + 1, 256 * KiB, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = patternBytes(static_cast<size_t>(c.size), static_cast<uint32_t>(c.size));
    put("obj", body);
    RecordingWriter w;
    int64_t n = -1;
    Err e = download("obj", "", c.partSize, c.concurrency, &w, &n);
    ASSERT_EQ(e, nullptr) << errText(e);
    EXPECT_EQ(n, c.size);
    EXPECT_EQ(w.duplicates(), 0);
    EXPECT_TRUE(w.data() == body) << "downloaded bytes differ";
    // The first part arrives alone before any other; inside each part the bytes come in order.
    auto runs = w.runs();
    bool otherSeen = false;
    std::map<int64_t, int64_t> nextInPart;  // part index -> next expected offset
    for (const auto& r : runs) {
      int64_t part = r.off / c.partSize;
      if (part > 0) otherSeen = true;
      if (part == 0) {
        EXPECT_FALSE(otherSeen) << "first part overlapped a later one";
      }
      int64_t expect = nextInPart.count(part) ? nextInPart[part] : part * c.partSize;
      EXPECT_EQ(r.off, expect) << "part " << part;
      EXPECT_LE(r.off + static_cast<int64_t>(r.n), (part + 1) * c.partSize) << "crossed a part";
      nextInPart[part] = r.off + static_cast<int64_t>(r.n);
    }
  }
}

TEST_F(S3TransferTest, RangedDownloadIsOneSequentialStreamFromZero) {
  std::string body = patternBytes(300 * KiB, 9);
  put("obj", body);
  struct Case {
    std::string range;
    std::string want;
  } cases[] = {
      {"bytes=100-", body.substr(100)},
      {"bytes=1-", body.substr(1)},
      {"bytes=0-999", body.substr(0, 1000)},
      {"bytes=1000-8388607", body.substr(1000)},  // a range past the end is cut by the store
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    int64_t n = -1;
    Err e = download("obj", c.range, 64 * KiB, 8, &w, &n);
    ASSERT_EQ(e, nullptr) << c.range << ": " << errText(e);
    EXPECT_EQ(n, static_cast<int64_t>(c.want.size())) << c.range;
    EXPECT_TRUE(w.data() == c.want) << c.range;
    int64_t expect = 0;
    for (const auto& r : w.runs()) {
      EXPECT_EQ(r.off, expect) << c.range;
      expect += static_cast<int64_t>(r.n);
    }
  }
}

TEST_F(S3TransferTest, EmptyMissingUnchangedAndRefusedDownloads) {
  put("empty", "");
  RecordingWriter w;
  int64_t n = -1;
  Err e = download("empty", "", 1 * MiB, 4, &w, &n);
  EXPECT_EQ(e, nullptr) << errText(e);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(w.runs().empty());

  e = download("missing", "", 1 * MiB, 4, &w, &n);
  ASSERT_NE(s3ErrorOf(e), nullptr);
  EXPECT_EQ(s3ErrorOf(e)->code(), "NoSuchKey");

  std::string body = patternBytes(1000, 1);
  put("small", body);
  e = download("small", "bytes=5000-", 1 * MiB, 4, &w, &n);
  ASSERT_NE(s3ErrorOf(e), nullptr);
  EXPECT_EQ(s3ErrorOf(e)->code(), "InvalidRange");
  EXPECT_EQ(n, 0);

  ObjectInfo info;
  ASSERT_EQ(client_->headObject({bucket_, "small"}, &info), nullptr);
  e = download("small", "", 1 * MiB, 4, &w, &n, *info.lastModified + std::chrono::minutes(5));
  ASSERT_NE(s3ErrorOf(e), nullptr);
  EXPECT_EQ(s3ErrorOf(e)->httpStatus(), 304);

  // The writer's own failure comes back unchanged and stops the transfer.
  class FailingWriter : public PositionedWriter {
   public:
    Err WriteAt(const char*, size_t, int64_t) override { return err; }
    Err err = std::make_shared<PathError>("write", "/cache/file", 28);
  } failing;
  put("big", patternBytes(2 * MiB, 2));
  ManagedDownloader d(client_, {256 * KiB, 4});
  GetObjectInput in;
  in.bucket = bucket_;
  in.key = "big";
  e = d.download(&failing, in, &n);
  EXPECT_EQ(e, failing.err);
}

TEST_F(S3TransferTest, UploadsSingleAndMultipart) {
  struct Case {
    const char* name;
    int64_t size, partSize, maxParts;
    bool multipart;
    const char* etagSuffix;
  } cases[] = {
      {"empty body", 0, 8 * MiB, 10000, false, nullptr},
      {"fits one part", 3 * MiB, 8 * MiB, 10000, false, nullptr},
      {"exactly one part", 5 * MiB, 5 * MiB, 10000, false, nullptr},
      {"three parts", 10 * MiB + 1, 5 * MiB, 10000, true, "-3\""},
      {"part size raised by the limit", 12 * MiB, 5 * MiB, 2, true, "-2\""},
      {"small part size raised to the minimum", 6 * MiB, 1 * MiB, 10000, true, "-2\""},
      {"limit of one part", 6 * MiB, 5 * MiB, 1, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = patternBytes(static_cast<size_t>(c.size), static_cast<uint32_t>(c.size + 1));
    MemoryBody src(body);
    ManagedUploader up(client_, {c.partSize, c.maxParts, 5});
    UploadInput in;
    in.bucket = bucket_;
    in.key = std::string("up/") + c.name;
    in.metadata = {{"zel-uid", "7"}};
    in.body = &src;
    in.size = c.size;
    UploadOutput out;
    Err e = up.upload(in, &out);
    ASSERT_EQ(e, nullptr) << errText(e);
    EXPECT_EQ(!out.uploadId.empty(), c.multipart);
    EXPECT_TRUE(storeClientOk({"s3", "get", bucket_, in.key, "-"}) == body) << "bytes differ";
    ObjectInfo info;
    ASSERT_EQ(client_->headObject({bucket_, in.key}, &info), nullptr);
    EXPECT_EQ(info.contentLength, c.size);
    EXPECT_EQ(info.metadata, (Metadata{{"Zel-Uid", "7"}}));
    if (c.etagSuffix) {
      EXPECT_EQ(info.etag.substr(info.etag.size() - 3), c.etagSuffix) << info.etag;
    }
  }
}

TEST_F(S3TransferTest, FailedMultipartUploadIsAbortedAndNamesItsCause) {
  // A file that cannot be read past 6 MiB: the second part fails in the reader.
  class BrokenBody : public BodySource {
   public:
    Err ReadAt(char* buf, size_t n, int64_t off, size_t* got) override {
      if (off >= 6 * MiB) return std::make_shared<PathError>("read", "/cache/f", 5);
      size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), 6 * MiB - off));
      std::memset(buf, 'b', k);
      *got = k;
      return nullptr;
    }
  } body;
  ManagedUploader up(client_, {5 * MiB, 10000, 5});
  UploadInput in;
  in.bucket = bucket_;
  in.key = "broken";
  in.body = &body;
  in.size = 12 * MiB;
  UploadOutput out;
  Err e = up.upload(in, &out);
  auto* mp = findAs<MultipartUploadError>(e);
  ASSERT_NE(mp, nullptr) << errText(e);
  EXPECT_FALSE(mp->uploadId().empty());
  auto* pe = findAs<PathError>(mp->cause());
  ASSERT_NE(pe, nullptr) << errText(mp->cause());
  EXPECT_EQ(pe->errnum(), 5);

  ObjectInfo info;
  EXPECT_NE(client_->headObject({bucket_, "broken"}, &info), nullptr) << "no object was made";
  MemoryBody tiny("x");
  std::string etag;
  Err after = client_->uploadPart({bucket_, "broken", mp->uploadId(), 9, &tiny, 0, 1}, &etag);
  ASSERT_NE(s3ErrorOf(after), nullptr) << "the upload was aborted";
  EXPECT_EQ(s3ErrorOf(after)->code(), "NoSuchUpload");
}

TEST_F(S3TransferTest, FileBodyUploadReadsWithPread) {
  TempDir tmp;
  std::string body = patternBytes(11 * MiB, 77);
  std::string path = tmp.write("f.bin", body);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FdBody src(fd, path);
  ManagedUploader up(client_, {5 * MiB, 10000, 5});
  UploadInput in;
  in.bucket = bucket_;
  in.key = "file";
  in.body = &src;
  in.size = static_cast<int64_t>(body.size());
  Err e = up.upload(in, nullptr);
  ::close(fd);
  ASSERT_EQ(e, nullptr) << errText(e);
  RecordingWriter w;
  int64_t n = 0;
  ManagedDownloader d(client_, {4 * MiB, 4});
  GetObjectInput gin;
  gin.bucket = bucket_;
  gin.key = "file";
  ASSERT_EQ(d.download(&w, gin, &n), nullptr);
  EXPECT_TRUE(w.data() == body);
}

}  // namespace
}  // namespace bf::itest
