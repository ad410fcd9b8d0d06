// Conditional writes of whole objects: what a refused conditional write means, and the error of
// a write that lost to another one.
//
// An upload (or a copy of an object onto itself) writes on the condition of the version it saw
// at its start: If-Match with that version's ETag, If-None-Match: * when there was no object. A
// store that knows the headers (AWS S3 since 2024, radosgw) then refuses a late write of a
// request that was overtaken: the PUT of a dead or stalled upload that arrives after a newer
// upload completed no longer replaces the newer object. A store that ignores the headers writes
// as it always did.
//
// A refusal (412, or 409 ConditionalRequestConflict while another write is under way; for a
// CompleteMultipartUpload also NoSuchUpload, which a completion retried after its first try
// went through gets) is looked into with one HeadObject:
//  - the object is now ours (its ETag is the one our body or parts give, and its metadata are
//    the ones we sent): a try whose answer was lost went through, and the write succeeded;
//  - the object is still the version of the condition: the store did not take the condition in
//    the form it was sent (radosgw takes only the bare ETag in If-Match, a strict store only the
//    quoted one), so the write is sent once more with the other form;
//  - anything else: someone else wrote in between. That is a WriteConflictError, whose exit
//    status is the one of an object changed during the request (235), not the 404 of a missing
//    object or upload.
//
// Pure functions and an immutable error type; safe from any thread.
#pragma once

#include <string>

#include "src/errors/error.h"
#include "src/platform/s3/s3_client.h"

namespace bf {

// The write lost: the object (or the upload that was to make it) changed under the request.
// It does not unwrap to the store's answer, so that its status is not read from the store's
// code or HTTP status.
class WriteConflictError : public Error {
 public:
  explicit WriteConflictError(std::string what) : what_(std::move(what)) {}
  std::string text() const override { return what_; }

 private:
  std::string what_;
};

// The condition of a write that saw `head` (headErr: its failure) at its start: If-Match on the
// ETag of an object that was there, If-None-Match: * for one the store said is not there (404),
// none when the look failed otherwise or the answer had no ETag.
WriteCondition conditionFromHead(const Err& headErr, const ObjectInfo& head);

// Whether a write was refused for its condition, and whether an upload it was to complete has
// gone (aborted by another request, or completed by an earlier try).
bool refusedByCondition(const Err& e);
bool uploadGone(const Err& e);

enum class RefusedWrite { kOurs, kResendOtherForm, kLost };

// The verdict on a refused write from the object as it stands (exists false: no object):
// ourEtag is the ETag our bytes give (empty when unknown), ourMetadata what we sent.
RefusedWrite judgeRefusedWrite(const WriteCondition& sent, bool exists, const ObjectInfo& now,
                               const std::string& ourEtag, const Metadata& ourMetadata);

// HEADs bucket/key and judges. *now receives the answer (for kOurs: the object's ETag).
RefusedWrite settleRefusedWrite(S3Client& s3, const std::string& bucket, const std::string& key,
                                const WriteCondition& sent, const std::string& ourEtag,
                                const Metadata& ourMetadata, ObjectInfo* now);

// The WriteConflictError of a lost write of bucket/key; `why` says what was refused.
Err writeLost(const std::string& key, const std::string& why, const ObjectInfo& now);

}  // namespace bf
