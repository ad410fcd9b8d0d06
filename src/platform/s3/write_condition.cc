/*
 * Chooses the condition for a write from a HEAD taken at its start, and decides what happened when
 * the store refuses that write. The error predicates recognise the refusal, settleRefusedWrite
 * fetches the object's present state, and judgeRefusedWrite compares it with what was sent. The
 * verdict tells the caller to accept the write, send it again or report it through writeLost.
 */
#include "src/platform/s3/write_condition.h"

#include <strings.h>

#include "src/errors/store_errors.h"
#include "src/platform/s3/etag_digest.h"

namespace bf {
namespace {

// Names are compared without case, as HTTP headers are, but values exactly. The size check catches
// extra stored entries: {A: 1} matches {a: 1} but not {a: 1, b: 2}.
bool sameMetadata(const Metadata& ours, const Metadata& stored) {
  if (ours.size() != stored.size()) return false;
  for (const auto& [name, value] : ours) {
    bool found = false;
    for (const auto& [storedName, storedValue] : stored) {
      if (strcasecmp(name.c_str(), storedName.c_str()) == 0) {
        if (storedValue != value) return false;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

WriteCondition conditionFromHead(const Err& headErr, const ObjectInfo& head) {
  WriteCondition w;
  if (headErr) {
    const S3Error* s3 = findAs<S3Error>(headErr);
    // Only a 404 proves absence. After a 403 or a failed connection an object may exist, so w is
    // returned without a condition.
    if (s3 && s3->httpStatus() == 404) w.kind = WriteCondition::Kind::kIfAbsent;
    return w;
  }
  if (head.etag.empty()) return w;
  w.kind = WriteCondition::Kind::kIfMatch;
  w.etag = head.etag;
  return w;
}

bool refusedByCondition(const Err& e) {
  const S3Error* s3 = findAs<S3Error>(e);
  if (!s3) return false;
  return s3->httpStatus() == 412 || s3->code() == "PreconditionFailed" ||
         s3->code() == "ConditionalRequestConflict";
}

bool uploadGone(const Err& e) {
  const S3Error* s3 = findAs<S3Error>(e);
  return s3 && s3->code() == "NoSuchUpload";
}

RefusedWrite judgeRefusedWrite(const WriteCondition& sent, bool exists, const ObjectInfo& now,
                               const std::string& ourEtag, const Metadata& ourMetadata) {
  if (!exists) return RefusedWrite::kLost;
  // Tested before the resend case because both can hold when an object is overwritten with
  // identical bytes. Metadata must match too, since equal bytes alone do not show that our write
  // went through.
  if (!ourEtag.empty() && sameEtag(now.etag, ourEtag) && sameMetadata(ourMetadata, now.metadata)) {
    return RefusedWrite::kOurs;
  }
  // quotedEtag limits this to one resend: if the quoted form is refused as well, the verdict is
  // kLost.
  if (sent.kind == WriteCondition::Kind::kIfMatch && !sent.quotedEtag &&
      sameEtag(now.etag, sent.etag)) {
    return RefusedWrite::kResendOtherForm;
  }
  return RefusedWrite::kLost;
}

RefusedWrite settleRefusedWrite(S3Client& s3, const std::string& bucket, const std::string& key,
                                const WriteCondition& sent, const std::string& ourEtag,
                                const Metadata& ourMetadata, ObjectInfo* now) {
  *now = ObjectInfo();
  Err e = s3.headObject({bucket, key}, now);
  // A failed HEAD, whatever its cause, counts as lost, because nothing then shows that the write
  // succeeded or may be repeated.
  if (e) return RefusedWrite::kLost;
  return judgeRefusedWrite(sent, true, *now, ourEtag, ourMetadata);
}

Err writeLost(const std::string& key, const std::string& why, const ObjectInfo& now) {
  std::string text = "WriteConflict: object " + key + " changed during the request (" + why;
  if (!now.etag.empty()) text += "; its ETag is now " + now.etag;
  return std::make_shared<WriteConflictError>(text + ")");
}

}  // namespace bf
