// What an S3 ETag says about an object's bytes: what a whole download can check its bytes
// against (and the arithmetic of that check), and whether an ETag is the MD5 of the bytes, which
// the server-side copy asks of its source and of a part it copied.
//
// An object's ETag is the MD5 of its bytes when it was stored by one PUT without SSE-C or
// SSE-KMS ("<32 hex digits>"); for a multipart upload it is the MD5 of the parts' binary MD5s
// followed by the part count ("<32 hex digits>-N"), which a download can rebuild only when it
// hashes each part on the part's own boundaries. An encrypted object's ETag is no digest of its
// plain bytes, and other stores' ETags may have any form: those downloads cannot be checked.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/http/http_request.h"
#include "src/util/md5.h"

namespace bf {

// The form of an ETag (as sent, quotes allowed):
//  - kMd5: "<32 hex digits>";
//  - kMultipart: "<32 hex digits>-N", N from 1 to 10000 without a leading zero (parts = N);
//  - kDamaged: one of those two forms with a few characters that cannot be there: up to
//    kMaxDamagedChars characters of the digest that are no hex digits, or a part count that is
//    no such number. No store sends that; it is an answer damaged on its way (a flipped bit),
//    which a download fetches again rather than taking it for an ETag of another kind;
//  - kOther: any other text (other stores' opaque ETags, an empty one).
// A digest with more foreign characters than that is another kind of token, not a damaged MD5.
enum class EtagShape { kMd5, kMultipart, kDamaged, kOther };
struct EtagForm {
  EtagShape shape = EtagShape::kOther;
  int parts = 0;  // kMultipart: the part count
};
inline constexpr int kMaxDamagedChars = 4;
EtagForm classifyEtag(std::string_view etag);

struct DigestPlan {
  enum class Kind {
    kNone,     // nothing to check against (why says what is missing)
    kWhole,    // one digest of all the bytes: a plain ETag, or a multipart one of one part
    kParts,    // one digest per part, composed (parts > 1)
    kDamaged,  // the ETag is a damaged digest (EtagShape::kDamaged): the answer is refused
  };
  Kind kind = Kind::kNone;
  int parts = 0;    // the ETag's part count; 0 for a plain ETag
  std::string why;  // kNone: the reason, for the log
};

// The plan for an object with this ETag (as sent, quotes allowed) and answer headers.
DigestPlan digestPlanFor(std::string_view etag, const HeaderList& headers);

// Whether `etag` (as sent, quotes allowed), from an answer with these headers, is the plain MD5
// of the object's bytes: "<32 hex digits>" from a store that does not encrypt with SSE-KMS or
// SSE-C. The download and the copy both decide by this, so that they never disagree about an
// object.
bool etagIsMd5OfBytes(std::string_view etag, const HeaderList& headers);

// The lengths of a multipart object's parts as the store told them (HEAD ?partNumber=N, where
// stores that know them answer with the part's length and, in a Content-Range, its place):
// null when they describe one object of `total` bytes in `parts` parts (the count as long as
// the list, every length positive, each part starting where the one before it ends, and their
// sum the total), else what contradicts that, for a message.
struct PartAnswer {
  int64_t length = -1;   // Content-Length of the part's answer
  bool counted = false;  // its x-amz-mp-parts-count was the object's part count
  // Its Content-Range, when it had one: where the part lies in the object.
  std::optional<int64_t> first;
  std::optional<int64_t> objectSize;
};
std::optional<std::string> partLengthsContradiction(int64_t total, int parts,
                                                    const std::vector<PartAnswer>& answers);

// Whether parts of `firstLength` bytes, but the last of `lastLength`, make up `total` bytes in
// `parts` parts: the shape of an upload of even parts, which part 1's and the last part's
// lengths alone show (or, when the middle parts differ and add up the same, do not: the composed
// ETag tells).
bool evenPartsMakeUp(int64_t total, int parts, int64_t firstLength, int64_t lastLength);

// The size of every part but the last of a multipart object of `total` bytes in `parts` parts:
//  - `reported` (> 0), the size of part 1 as the store gave it, when it fits the total;
//  - else (a store that does not answer for single parts) one that the object's shape leaves:
//    `own`, the size this program's uploads choose for such an object, when it fits; else the
//    only whole number of MiB that fits; else, when several do, the total divided by the part
//    count when that is a whole number of MiB.
// A size fits when parts - 1 such parts hold less than the total and `parts` hold at least all
// of it. nullopt: no size can be told.
std::optional<int64_t> multipartPartSize(int64_t total, int parts, int64_t reported, int64_t own);

}  // namespace bf
