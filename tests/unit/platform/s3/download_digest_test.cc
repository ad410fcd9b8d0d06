// What a whole S3 download checks: the plan from the ETag and the answer's headers (and whether
// the ETag is the bytes' MD5, which the copy asks too), the ETag that per-part digests compose,
// and the part size of a multipart object.
#include "src/platform/s3/download_digest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/platform/s3/etag_digest.h"
#include "src/platform/s3/multipart_etag.h"

namespace bf {
namespace {

using Kind = DigestPlan::Kind;
constexpr int64_t kMiB = 1024 * 1024;

// Encryption is weighed before the ETag's shape: the same 32 hex digits give kWhole under AES256
// but kNone under aws:kms, and the aws:kms row with a bad digit is kNone rather than kDamaged. One
// row spells the header name in mixed case, so the lookup must not depend on case.
TEST(DownloadDigest, PlanFollowsTheEtagAndTheEncryption) {
  const std::string md5 = "\"9e107d9d372bb6826bd81d3542a419d6\"";
  struct Case {
    const char* name;
    std::string etag;
    HeaderList headers;
    Kind kind;
    // The count from the suffix when the plan can use it, otherwise 0: "-16" gives 16, while
    // "-10001" is damaged and must not leave its number behind.
    int parts;
  };
  // The "-1" row is the subtle one. A single digest over the whole body is enough to check it,
  // hence kWhole, but the ETag is the MD5 of that digest and not of the bytes. Parts is therefore
  // 1 instead of 0, which is what makes the last check in the loop expect false from
  // etagIsMd5OfBytes.
  const Case cases[] = {
      {"plain", md5, {}, Kind::kWhole, 0},
      {"plain, upper-case, unquoted", "9E107D9D372BB6826BD81D3542A419D6", {}, Kind::kWhole, 0},
      {"SSE-S3 keeps the MD5", md5, {{"x-amz-server-side-encryption", "AES256"}}, Kind::kWhole, 0},
      {"SSE-KMS", md5, {{"X-Amz-Server-Side-Encryption", "aws:kms"}}, Kind::kNone, 0},
      {"SSE-KMS dual layer",
       md5,
       {{"x-amz-server-side-encryption", "aws:kms:dsse"}},
       Kind::kNone,
       0},
      {"SSE-C",
       md5,
       {{"x-amz-server-side-encryption-customer-algorithm", "AES256"}},
       Kind::kNone,
       0},
      {"multipart of one part", "\"9e107d9d372bb6826bd81d3542a419d6-1\"", {}, Kind::kWhole, 1},
      {"multipart", "\"9e107d9d372bb6826bd81d3542a419d6-16\"", {}, Kind::kParts, 16},
      // The shapes of a digest with characters no digest has: a damaged answer, not an ETag
      // of another kind.
      {"part count 0", "\"9e107d9d372bb6826bd81d3542a419d6-0\"", {}, Kind::kDamaged, 0},
      {"part count beyond the limit",
       "\"9e107d9d372bb6826bd81d3542a419d6-10001\"",
       {},
       Kind::kDamaged,
       0},
      {"part count not a number", "\"9e107d9d372bb6826bd81d3542a419d6-x\"", {}, Kind::kDamaged, 0},
      {"one character not hex", "\"9e107d9d372bb6826bd81d3542a419dg\"", {}, Kind::kDamaged, 0},
      {"multipart, one character not hex",
       "\"9e107d9d372bb6826bd81d3542a4g9d6-16\"",
       {},
       Kind::kDamaged,
       0},
      // Encrypted: its ETag is no digest of the bytes, damaged or not.
      {"SSE-KMS, not hex",
       "\"9e107d9d372bb6826bd81d3542a419dg\"",
       {{"x-amz-server-side-encryption", "aws:kms"}},
       Kind::kNone,
       0},
      {"31 digits", "\"9e107d9d372bb6826bd81d3542a419d\"", {}, Kind::kNone, 0},
      {"32 characters, most not hex", "\"Zq9xYwVuTsRrQpOnMlKjIhGgFfEeDdCc\"", {}, Kind::kNone, 0},
      {"Azure-like", "\"0x8DB1234567890AB\"", {}, Kind::kNone, 0},
      {"none", "", {}, Kind::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DigestPlan p = digestPlanFor(c.etag, c.headers);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.parts, c.parts);
    // A plan that cannot check the bytes, kNone or kDamaged, must say why; a usable one leaves the
    // reason empty.
    EXPECT_EQ(p.why.empty(), c.kind == Kind::kWhole || c.kind == Kind::kParts);
    // The copy's question has the same answer: only a plain, unencrypted ETag is the bytes' MD5.
    EXPECT_EQ(etagIsMd5OfBytes(c.etag, c.headers), c.kind == Kind::kWhole && c.parts == 0);
  }
}

TEST(DownloadDigest, EtagShapes) {
  const std::string hex = "9e107d9d372bb6826bd81d3542a419d6";
  struct Case {
    const char* name;
    std::string etag;
    EtagShape shape;
    int parts;
  };
  // These rows pin the border between a damaged digest and a foreign ETag. Of 32 characters, up to
  // four that are not hex still count as damage, while five make it kOther. After the dash, one to
  // five characters that are no valid count are damage ("-03", "-3s"), but an empty suffix or the
  // six digits of "-123456" make it kOther.
  const Case cases[] = {
      {"MD5", hex, EtagShape::kMd5, 0},
      {"MD5, quoted", "\"" + hex + "\"", EtagShape::kMd5, 0},
      {"multipart", hex + "-3", EtagShape::kMultipart, 3},
      {"multipart, the largest count", hex + "-10000", EtagShape::kMultipart, 10000},
      // Still an MD5's shape: the content check finds it.
      {"a digit changed to another hex digit", hex.substr(0, 31) + "D", EtagShape::kMd5, 0},
      {"one flipped bit: '6' became 'v'", hex.substr(0, 31) + "v", EtagShape::kDamaged, 0},
      {"four characters not hex", "zzzz" + hex.substr(4), EtagShape::kDamaged, 0},
      {"five characters not hex", "zzzzz" + hex.substr(5), EtagShape::kOther, 0},
      {"a control byte", hex.substr(0, 10) + '\x01' + hex.substr(11), EtagShape::kDamaged, 0},
      {"multipart, a digit flipped to a letter", hex + "-3s", EtagShape::kDamaged, 0},
      {"multipart, a leading zero", hex + "-03", EtagShape::kDamaged, 0},
      {"multipart, damaged digest", "g" + hex.substr(1) + "-3", EtagShape::kDamaged, 0},
      {"multipart, an empty count", hex + "-", EtagShape::kOther, 0},
      {"multipart, a count too long to be one", hex + "-123456", EtagShape::kOther, 0},
      {"31 characters", hex.substr(1), EtagShape::kOther, 0},
      {"33 characters", hex + "a", EtagShape::kOther, 0},
      {"SHA-1 length", hex + "01234567", EtagShape::kOther, 0},
      {"Azure-like", "0x8DB1234567890AB", EtagShape::kOther, 0},
      {"GCS composite-like", "CJiJ7/WX5/ACEAE=", EtagShape::kOther, 0},
      {"none", "", EtagShape::kOther, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No headers are passed, so the shape is judged from the text alone; encryption matters only
    // to digestPlanFor.
    const EtagForm f = classifyEtag(c.etag);
    EXPECT_EQ(f.shape, c.shape);
    EXPECT_EQ(f.parts, c.parts);
  }
}

TEST(DownloadDigest, PartLengthsTheStoreTells) {
  // Builds a well-formed answer. The part's offset and the object size stay unset unless given, as
  // a store need not send them, and rows without them must still be judged by their lengths.
  auto told = [](int64_t length, std::optional<int64_t> first = std::nullopt,
                 std::optional<int64_t> size = std::nullopt) {
    PartAnswer a;
    a.length = length;
    a.counted = true;
    a.first = first;
    a.objectSize = size;
    return a;
  };
  // Differs from told(5) in the flag alone. In its row the lengths 10 + 5 + 10 do make up 25, so
  // nothing but the absent part count can cause the refusal.
  PartAnswer uncounted = told(5);
  uncounted.counted = false;
  struct Case {
    const char* name;
    int64_t total;
    int parts;
    std::vector<PartAnswer> answers;
    bool consistent;
  };
  // Several refused rows add up to 25 on purpose, so a check of the sum alone would pass them: two
  // answers for three parts, or 10 + 0 + 15 with an empty part. Offsets must continue where the
  // previous part ended: after 6 bytes from 0 the next starts at 6, so 7 is refused. In the last
  // row, adding the lengths blindly would overflow int64_t.
  const Case cases[] = {
      {"even", 25, 3, {told(10), told(10), told(5)}, true},
      {"uneven", 25, 3, {told(6), told(12), told(7)}, true},
      {"uneven, with their places",
       25,
       3,
       {told(6, 0, 25), told(12, 6, 25), told(7, 18, 25)},
       true},
      {"a last part longer than the others", 25, 3, {told(5), told(5), told(15)}, true},
      {"fewer answers than parts", 25, 3, {told(10), told(15)}, false},
      {"short of the total", 25, 3, {told(10), told(10), told(4)}, false},
      {"beyond the total", 25, 3, {told(10), told(10), told(6)}, false},
      {"an empty part", 25, 3, {told(10), told(0), told(15)}, false},
      {"an answer without the part count (a store that ignores partNumber)",
       25,
       3,
       {told(10), uncounted, told(10)},
       false},
      {"a part placed elsewhere", 25, 3, {told(6, 0), told(12, 7), told(7, 18)}, false},
      {"another object size", 25, 3, {told(6), told(12, 6, 26), told(7)}, false},
      {"a huge length", 25, 3, {told(10), told(INT64_MAX), told(INT64_MAX)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is the text of the contradiction, or nothing when the answers agree, so a failing
    // row prints the reason.
    const std::optional<std::string> bad = partLengthsContradiction(c.total, c.parts, c.answers);
    EXPECT_EQ(!bad, c.consistent) << bad.value_or("");
  }
}

TEST(DownloadDigest, EvenPartsFromTheFirstAndTheLast) {
  struct Case {
    int64_t total;
    int parts;
    int64_t first, last;
    bool even;
  };
  // Even means that all parts but the last have the first's length and the last is neither empty
  // nor longer: 2 * 10 + 5 = 25 holds. 5, 5, 15 also makes 25 but is refused for its long last
  // part, though partLengthsContradiction accepts those lengths. In the INT64_MAX row the two
  // halves add up exactly, whereas twice the first would overflow.
  const Case cases[] = {
      {25, 3, 10, 5, true},
      {30, 3, 10, 10, true},
      {25, 3, 10, 6, false},
      {25, 3, 5, 15, false},
      {10, 1, 10, 10, true},
      {10, 1, 9, 9, false},
      {25, 3, 0, 25, false},
      {25, 3, 10, 0, false},
      {INT64_MAX, 2, INT64_MAX / 2 + 1, INT64_MAX / 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.total << " in " << c.parts << ": " << c.first << ", " << c.last);
    EXPECT_EQ(evenPartsMakeUp(c.total, c.parts, c.first, c.last), c.even);
  }
}

TEST(DownloadDigest, PartDigestsComposeTheMultipartEtag) {
  const std::vector<std::string> parts = {std::string(5 * kMiB, 'a'), std::string(5 * kMiB, 'b'),
                                          "the short last part"};
  std::vector<Md5Digest> digests;
  std::vector<CompletedPart> completed;
  // The same digests are kept in two forms, raw for multipartEtagOf and as quoted hex with part
  // numbers from 1 for multipartEtag, so that the two ways can be compared.
  for (size_t i = 0; i < parts.size(); ++i) {
    digests.push_back(md5Of(parts[i]));
    completed.push_back({static_cast<int>(i + 1), "\"" + md5Hex(digests.back()) + "\""});
  }
  const std::string composed = multipartEtagOf(digests);
  // The composition of the parts' ETags as the store answers them gives the same text.
  EXPECT_EQ(composed, multipartEtag(completed));
  // The opening quote and 32 hex digits take 33 characters, so the rest is the part count and the
  // closing quote.
  EXPECT_EQ(composed.substr(33), "-3\"");
  // Part boundaries matter: the same bytes cut elsewhere compose another ETag.
  const std::string all = parts[0] + parts[1] + parts[2];
  EXPECT_NE(composed,
            multipartEtagOf({md5Of(all.substr(0, 6 * kMiB)), md5Of(all.substr(6 * kMiB))}));
  // One part: the MD5 of its digest; a plain object: the digest itself.
  EXPECT_EQ(multipartEtagOf({md5Of("x")}),
            "\"" +
                md5Hex(md5Of(std::string(reinterpret_cast<const char*>(md5Of("x").data()), 16))) +
                "-1\"");
  EXPECT_EQ(md5Etag(md5Of("x")), "\"" + md5Hex(md5Of("x")) + "\"");
  // A known store ETag: 1 MiB of 'a' in one part.
  EXPECT_TRUE(sameEtag("\"" + md5Hex(md5Of(std::string(kMiB, 'a'))) + "\"",
                       "7202826A7791073FE2787F0C94603278"));
}

TEST(DownloadDigest, PartSizeReportedOwnOrTheOnlyOneThatFits) {
  struct Case {
    const char* name;
    int64_t total;
    int parts;
    // 0 stands for a size that is not known.
    int64_t reported, own;
    std::optional<int64_t> want;
  };
  // A size fits when parts - 1 of them stay below the total and parts of them reach it. For 13 MiB
  // in 3, the reported 5 MiB fits, as 10 < 13 <= 15, and goes before our own. A reported size that
  // does not fit yields nothing, even for 10 MiB in 3, which 4 MiB would cut into 4, 4 and 2.
  const Case cases[] = {
      {"reported", 13 * kMiB, 3, 5 * kMiB, 8 * kMiB, 5 * kMiB},
      {"reported but too small for the total", 16 * kMiB, 3, 5 * kMiB, 0, std::nullopt},
      {"reported but a part too many", 10 * kMiB, 3, 5 * kMiB, 0, std::nullopt},
      {"own", 100 * kMiB + 3, 13, 0, 8 * kMiB, 8 * kMiB},
      {"own does not fit: the only whole MiB", 21 * kMiB + 777, 5, 0, 8 * kMiB, 5 * kMiB},
      {"several whole MiB fit, none divides", 13 * kMiB, 3, 0, 0, std::nullopt},
      {"several whole MiB fit, the total divides", 1024 * kMiB, 16, 0, 8 * kMiB, 64 * kMiB},
      {"no whole MiB fits", 50000000, 11, 0, 0, std::nullopt},
      {"exact parts", 10 * kMiB, 2, 0, 5 * kMiB, 5 * kMiB},
      {"one part", 7, 1, 0, 8 * kMiB, 8 * kMiB},
      {"empty", 0, 1, 0, 8 * kMiB, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With nothing reported and our own size not fitting, whole MiB are tried. 1024 MiB in 16
    // admits 64 to 68, and 64 wins as the one dividing the total; 13 MiB in 3 admits 5 and 6,
    // neither divides, so no size is guessed.
    EXPECT_EQ(multipartPartSize(c.total, c.parts, c.reported, c.own), c.want);
  }
}

}  // namespace
}  // namespace bf
