// What pins a server-side copy to its source's version: the comparison of a later answer with
// the pinned one, and what a one-part copy's ETag tells on plain and on encrypting stores.
#include "src/ops/s3/copy_pin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "src/platform/s3/s3_client.h"

namespace bf {
namespace {

using std::chrono::milliseconds;

constexpr const char* kMd5 = "\"9e107d9d372bb6826bd81d3542a419d6\"";
constexpr const char* kOtherMd5 = "\"e4d909c290d0fb1ca068ffaddf22cbd0\"";

SysTime at(const char* httpDate) {
  SysTime t{};
  EXPECT_TRUE(parseHttpDate(httpDate, &t)) << httpDate;
  return t;
}

// An answer with this ETag and, when given, this Last-Modified (an HTTP date) plus `extra`.
ObjectInfo answer(std::string etag, const char* lastModified = nullptr,
                  milliseconds extra = milliseconds(0)) {
  ObjectInfo info;
  info.etag = std::move(etag);
  if (lastModified) {
    info.lastModifiedText = lastModified;
    info.lastModified = at(lastModified) + extra;
  }
  return info;
}

TEST(CopyPin, ALaterAnswerIsThePinnedVersionOnlyWithItsEtagAndItsTime) {
  const char* t0 = "Mon, 04 Jan 2027 13:52:01 GMT";
  const char* t1 = "Mon, 04 Jan 2027 13:52:02 GMT";
  struct Case {
    const char* name;
    ObjectInfo pinned, now;
    bool same;
    const char* change;  // sourceVersionChange
  } cases[] = {
      {"unchanged", answer(kMd5, t0), answer(kMd5, t0), true, ""},
      {"ETag quotes and hex case aside", answer(kMd5, t0),
       answer("9E107D9D372BB6826BD81D3542A419D6", t0), true, ""},
      {"replaced", answer(kMd5, t0), answer(kOtherMd5, t1), false,
       "ETag \"e4d909c290d0fb1ca068ffaddf22cbd0\", was \"9e107d9d372bb6826bd81d3542a419d6\"; "
       "Last-Modified Mon, 04 Jan 2027 13:52:02 GMT, was Mon, 04 Jan 2027 13:52:01 GMT"},
      // Replaced and written back with the first bytes: the first ETag, a later time.
      {"same bytes written back", answer(kMd5, t0), answer(kMd5, t1), false,
       "Last-Modified Mon, 04 Jan 2027 13:52:02 GMT, was Mon, 04 Jan 2027 13:52:01 GMT"},
      // A listing gives milliseconds where the HEAD gave whole seconds.
      {"the same second in milliseconds", answer(kMd5, t0), answer(kMd5, t0, milliseconds(730)),
       true, ""},
      {"pinned without a time: the ETag decides", answer(kMd5), answer(kMd5, t1), true, ""},
      {"the time gone from the later answer", answer(kMd5, t0), answer(kMd5), false,
       "Last-Modified (none), was Mon, 04 Jan 2027 13:52:01 GMT"},
      {"the ETag gone from the later answer", answer(kMd5, t0), answer("", t0), false,
       "ETag (none), was \"9e107d9d372bb6826bd81d3542a419d6\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sameSourceVersion(c.pinned, c.now), c.same);
    EXPECT_EQ(sourceVersionChange(c.pinned, c.now), c.change);
  }
}

// On AWS with SSE-KMS or SSE-C an ETag of 32 hex digits is no MD5 of the bytes: the source's and
// the part's then differ though the part holds exactly the source's bytes.
TEST(CopyPin, OnePartCopyIsJudgedByItsEtagOnlyWhereBothAreTheBytesMd5) {
  const HeaderList none;
  const HeaderList kms = {{"x-amz-server-side-encryption", "aws:kms"}};
  const HeaderList dsse = {{"X-Amz-Server-Side-Encryption", "aws:kms:dsse"}};
  const HeaderList sseC = {{"x-amz-server-side-encryption-customer-algorithm", "AES256"}};
  const HeaderList sseS3 = {{"x-amz-server-side-encryption", "AES256"}};
  struct Case {
    const char* name;
    std::string sourceEtag;
    HeaderList sourceHeaders;
    std::string partEtag;
    HeaderList partHeaders;
    OnePartCopy want;
  } cases[] = {
      {"plain, the same bytes", kMd5, none, kMd5, none, OnePartCopy::kSameBytes},
      {"plain, other bytes", kMd5, none, kOtherMd5, none, OnePartCopy::kOtherBytes},
      {"SSE-S3 keeps the MD5", kMd5, sseS3, kOtherMd5, sseS3, OnePartCopy::kOtherBytes},
      {"SSE-KMS on both answers", kMd5, kms, kOtherMd5, kms, OnePartCopy::kUnknown},
      {"SSE-KMS named by the source's HEAD only", kMd5, kms, kOtherMd5, none,
       OnePartCopy::kUnknown},
      {"SSE-KMS named by the copy's answer only", kMd5, none, kOtherMd5, kms,
       OnePartCopy::kUnknown},
      {"dual-layer SSE-KMS", kMd5, dsse, kOtherMd5, dsse, OnePartCopy::kUnknown},
      {"SSE-C", kMd5, sseC, kOtherMd5, sseC, OnePartCopy::kUnknown},
      {"multipart source ETag", "\"9e107d9d372bb6826bd81d3542a419d6-3\"", none, kOtherMd5, none,
       OnePartCopy::kUnknown},
      {"part answer without an ETag", kMd5, none, "", none, OnePartCopy::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectInfo source = answer(c.sourceEtag);
    source.headers = c.sourceHeaders;
    EXPECT_EQ(onePartCopyVerdict(source, c.partEtag, c.partHeaders), c.want);
  }
}

}  // namespace
}  // namespace bf
