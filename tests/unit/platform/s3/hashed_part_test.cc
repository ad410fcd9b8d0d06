// The body and Content-MD5 of one uploaded part (hashed_part.h) and the comparison of a store's
// ETag with the digest of the bytes sent (etag_digest.h).
#include "src/platform/s3/hashed_part.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "src/errors/store_errors.h"
#include "src/platform/s3/etag_digest.h"

namespace bf {
namespace {

// A source that hands out at most `step` bytes per read (as a pipe or a slow file may), counts
// its reads, and fails or ends early on request.
class Source : public BodySource {
 public:
  // The default step is larger than any data used here, so short reads happen just where a test
  // asks for them.
  explicit Source(std::string data, size_t step = 1 << 20) : data_(std::move(data)), step_(step) {}
  Err ReadAt(char* buf, size_t n, int64_t off, size_t* got) override {
    // Counted before any check, so failed reads and reads past the end count too.
    ++reads;
    *got = 0;
    if (failWith) return failWith;
    // The end of the data is reported as success with zero bytes, not as an error.
    if (off < 0 || static_cast<size_t>(off) >= data_.size()) return nullptr;
    *got = std::min({n, step_, data_.size() - static_cast<size_t>(off)});
    std::memcpy(buf, data_.data() + off, *got);
    return nullptr;
  }
  std::atomic<int> reads{0};
  Err failWith;

 private:
  std::string data_;
  size_t step_;
};

// Everything a body hands out from `from` on, `length` bytes, read as the HTTP layer reads it.
std::string drain(BodySource* body, int64_t from, int64_t length) {
  std::string out;
  // Seven bytes do not divide the part lengths evenly, so reads begin and end at odd places within
  // a part.
  char buf[7];
  while (static_cast<int64_t>(out.size()) < length) {
    size_t got = 0;
    // The last read is cut to what is left: 50 bytes from a buffered part take seven reads of 7
    // and one of 1.
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(sizeof buf, length - static_cast<int64_t>(out.size())));
    EXPECT_EQ(body->ReadAt(buf, want, from + static_cast<int64_t>(out.size()), &got), nullptr);
    // Zero bytes mean the end; without this break a body that ends early would loop forever. The
    // caller then sees a result shorter than length.
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

// With i * 7 alone the letters would repeat every 26 bytes. The i / 13 term shifts them, so the
// sequence repeats only after 169 and a slice taken at a wrong offset shows up.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// A part of up to the buffer's capacity is held in memory by load(); 64 bytes fit in 64, 65 do
// not. A larger part is read once for its MD5 and then again from the source whenever it is sent.
// Callers read from part.offset() in both cases, as that position belongs to whichever source() is
// in use.
TEST(HashedPart, SendsExactlyThePartWithItsMd5) {
  struct Case {
    const char* name;
    size_t capacity;
    int64_t offset, length;
    size_t step;
    bool buffered;  // sent from the buffer, not read from the source again
  };
  const Case cases[] = {
      {"part fills the buffer", 64, 0, 64, 1 << 20, true},
      {"part inside the body, short reads", 64, 100, 50, 3, true},
      {"empty part", 64, 10, 0, 1 << 20, true},
      {"last part, smaller than the buffer", 64, 250, 50, 1 << 20, true},
      {"part larger than the buffer", 16, 30, 100, 5, false},
      {"part one byte larger than the buffer", 64, 0, 65, 1 << 20, false},
  };
  const std::string data = pattern(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source src(data, c.step);
    HashedPart part(c.capacity);
    ASSERT_EQ(part.load(&src, c.offset, c.length), nullptr);
    const std::string want =
        data.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length));
    EXPECT_EQ(part.md5(), md5Of(want));
    // The count is taken after load(), which has to read the source for the digest, so that just
    // the reads made by sending are compared.
    const int readsAfterLoad = src.reads;
    EXPECT_EQ(drain(part.source(), part.offset(), c.length), want);
    // A retry sends the part again: the same bytes.
    EXPECT_EQ(drain(part.source(), part.offset(), c.length), want);
    if (c.buffered) {
      EXPECT_EQ(src.reads, readsAfterLoad) << "a buffered part was read from its source again";
    } else {
      EXPECT_EQ(part.source(), &src);
    }
  }
}

TEST(HashedPart, ReusedForTheNextPartForgetsThePrevious) {
  const std::string data = pattern(200);
  Source src(data);
  HashedPart part(partBufferSize(64));
  ASSERT_EQ(part.load(&src, 0, 64), nullptr);
  ASSERT_EQ(part.load(&src, 64, 40), nullptr);
  EXPECT_EQ(part.md5(), md5Of(data.substr(64, 40)));
  // Asks for 64 bytes though the part holds 40: the body must end there and not hand out the 24
  // bytes left over from the first load.
  EXPECT_EQ(drain(part.source(), part.offset(), 64), data.substr(64, 40));
}

TEST(HashedPart, SourceFailuresFailTheLoad) {
  Source shortSrc(pattern(50));
  HashedPart part(64);
  // Bytes 20 to 60 are wanted from a source of 50, so 30 arrive and 10 are missing.
  Err e = part.load(&shortSrc, 20, 40);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->text().find("10 bytes early"), std::string::npos) << e->text();

  Source broken(pattern(50));
  broken.failWith = newError("read failed");
  // The source's own error comes back, not a new one wrapped around it.
  EXPECT_EQ(part.load(&broken, 0, 10), broken.failWith);
}

TEST(HashedPart, BufferNeverExceedsTheLimit) {
  EXPECT_EQ(partBufferSize(5), 5u);
  EXPECT_EQ(partBufferSize(8 << 20), size_t{8} << 20);
  // 5 GiB does not fit in a 32-bit int, so the shift is done on int64_t; the buffer is capped at
  // the limit.
  EXPECT_EQ(partBufferSize(int64_t{5} << 30), static_cast<size_t>(kPartBufferLimit));
}

TEST(EtagDigest, PlainAndMultipartEtags) {
  EXPECT_EQ(md5Etag(md5Of("hello world")), "\"5eb63bbbe01eeed093cb22bb8f5acdc3\"");
  EXPECT_EQ(multipartEtagOf({md5Of("hello"), md5Of(" world")}),
            "\"a56979024342128ecebc884e3442121b-2\"");
  // No parts give an empty string rather than an ETag with a count of 0.
  EXPECT_EQ(multipartEtagOf({}), "");
}

// Quotes and letter case do not matter, but the digest must match in full and carry no part count.
// An absent ETag is a mismatch too, not a skipped check.
TEST(EtagDigest, AnsweredEtagMustBeTheDigest) {
  const std::string want = md5Etag(md5Of("hello world"));
  struct Case {
    const char* name;
    std::string answered;
    bool matches;
  };
  const Case cases[] = {
      {"as computed", want, true},
      {"without quotes", "5eb63bbbe01eeed093cb22bb8f5acdc3", true},
      {"upper-case hex", "\"5EB63BBBE01EEED093CB22BB8F5ACDC3\"", true},
      {"another digest", "\"5eb63bbbe01eeed093cb22bb8f5acdc4\"", false},
      {"not a digest (encrypted object)", "\"abc\"", false},
      {"a multipart ETag for a single body", "\"5eb63bbbe01eeed093cb22bb8f5acdc3-1\"", false},
      {"none", "", false},
      {"empty quotes", "\"\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Err e = checkEtag("PutObject", c.answered, want);
    EXPECT_EQ(e == nullptr, c.matches);
    if (e) {
      // The error type tells a content mismatch from other failures, and the text names the
      // operation passed in.
      EXPECT_NE(findAs<ContentMismatchError>(e), nullptr);
      EXPECT_NE(e->text().find("PutObject"), std::string::npos) << e->text();
    }
  }
}

}  // namespace
}  // namespace bf
