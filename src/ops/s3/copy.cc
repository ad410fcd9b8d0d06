#include "src/ops/s3/copy.h"

#include <optional>
#include <vector>

#include "src/errors/transfer_error.h"
#include "src/log/errorlog.h"
#include "src/ops/s3/copy_pin.h"
#include "src/platform/s3/multipart_etag.h"
#include "src/platform/s3/open_uploads.h"
#include "src/platform/s3/s3_client.h"
#include "src/platform/s3/write_condition.h"
#include "src/request/operations.h"
#include "src/util/gofmt.h"

namespace bf {
namespace {

// Whether a single-request copy replaces the target's metadata with the caller's map: for the
// operations that give the object fresh metadata (replace is an attribute update too).
bool singleCopyReplacesMetadata(const config& c) {
  return c.operation == kOpUpload || c.operation == kOpUploadAttrs || c.operation == kOpReplace ||
         (c.operation == kOpRename && c.pMode == 11);
}

void abortUpload(S3Client& s3, const std::string& bucket, const std::string& key,
                 const std::string& uploadId) {
  ObjectKeyInput in;
  in.bucket = bucket;
  in.key = key;
  in.uploadId = uploadId;
  (void)s3.abortMultipartUpload(in);
}

// The conditions that pin a copy request to the source version looked at (none without an ETag).
void pinSource(const ObjectInfo& source, std::string* ifMatch,
               std::optional<SysTime>* unmodifiedSince) {
  if (source.etag.empty()) return;
  *ifMatch = source.etag;
  *unmodifiedSince = source.lastModified;
}

// One CopyObject for an empty object or with -gcs; the caller has started (and here aborts) a
// multipart upload.
Err copyInOneRequest(const config& c, S3Client& s3, const std::string& srcBucket,
                     const std::string& srcKey, const ObjectInfo& source,
                     const std::string& dstBucket, const std::string& dstKey,
                     const meta::MetadataMap& metadata, const std::string& uploadId,
                     std::string* dstETag) {
  CopyObjectInput in;
  in.bucket = c.bucketName;
  in.key = dstKey;
  in.sourceBucket = c.bucketName;
  in.sourceKey = srcKey;
  pinSource(source, &in.sourceIfMatch, &in.sourceIfUnmodifiedSince);
  if (singleCopyReplacesMetadata(c)) {
    in.metadataDirective = "REPLACE";
    in.metadata = metadata;
  }
  CopyObjectOutput out;
  Err err = s3.copyObject(in, &out);
  if (!err) *dstETag = out.etag;
  Debuglog(c.elogInfo.get(),
           "multiPartCopy: Copied objectLength 0: Bucket: %s Key: %s to Bucket: %s Key: %s err :%v",
           srcBucket, srcKey, dstBucket, dstKey, err);
  abortUpload(s3, dstBucket, dstKey, uploadId);
  return err;
}

// A copy in one part whose source ETag and part ETag are both the MD5 of their bytes has copied
// exactly the version looked at only when the two are equal. This catches what the HEAD after
// the copy cannot: a store that ignores the part's preconditions copied another version, and the
// looked-at version came back under the name before that HEAD. Where either ETag is no digest of
// the bytes (an encrypting store) the part's ETag tells nothing, and the HEAD alone decides.
Err checkOnePartCopied(const ErrorLogInfo* log, const std::string& key, const ObjectInfo& source,
                       const std::string& partETag, const HeaderList& partHeaders) {
  switch (onePartCopyVerdict(source, partETag, partHeaders)) {
    case OnePartCopy::kSameBytes:
      return nullptr;
    case OnePartCopy::kUnknown:
      Debuglog(log, "multiPartCopy: part ETag %v of %v is no MD5 of its bytes, not compared",
               partETag, key);
      return nullptr;
    case OnePartCopy::kOtherBytes:
      break;
  }
  return storeError(nullptr, Sprintf("multiPartCopy: source object %v changed during the copy "
                                     "(copied part ETag %v, was %v)",
                                     key, partETag, source.etag));
}

// Completes a multipart copy on its condition: a refusal (or an upload found gone) is ours when
// the object is now the one our parts make with our metadata (a try whose answer was lost went
// through), is sent once more with the other form of the ETag when the object is still the
// pinned version, and is lost otherwise. Any other failure stands.
Err completeCopy(S3Client& s3, CompleteMultipartUploadInput done, const meta::MetadataMap& metadata,
                 std::string* etag) {
  const Metadata ours(metadata.begin(), metadata.end());
  for (int form = 0;; ++form) {
    CompleteMultipartUploadOutput completed;
    Err e = s3.completeMultipartUpload(done, &completed);
    if (!e) {
      *etag = completed.etag;
      return nullptr;
    }
    if (!refusedByCondition(e) && !uploadGone(e)) return e;
    ObjectInfo now;
    const RefusedWrite v = settleRefusedWrite(s3, done.bucket, done.key, done.condition,
                                              multipartEtag(done.parts), ours, &now);
    if (v == RefusedWrite::kOurs) {
      *etag = now.etag;
      return nullptr;
    }
    if (v == RefusedWrite::kResendOtherForm && form == 0 && refusedByCondition(e)) {
      done.condition.quotedEtag = true;
      continue;
    }
    return writeLost(done.key,
                     uploadGone(e)
                         ? "upload " + done.uploadId + " was aborted by another request"
                         : "the store refused the CompleteMultipartUpload for its condition",
                     now);
  }
}

}  // namespace

Err checkCopySourceUnchanged(S3Client& s3, const std::string& who, const std::string& bucket,
                             const std::string& key, const ObjectInfo& pinned) {
  if (pinned.etag.empty()) return nullptr;
  ObjectInfo now;
  if (Err e = s3.headObject({bucket, key}, &now)) {
    return storeError(e, Sprintf("%v: Unable to head source object %v", who, key));
  }
  if (sameSourceVersion(pinned, now)) return nullptr;
  return storeError(nullptr, Sprintf("%v: source object %v changed during the copy (%v)", who, key,
                                     sourceVersionChange(pinned, now)));
}

Err multiPartCopy(const config& c, S3Connection& conn, const std::string& srcBucket,
                  const std::string& srcKey, const std::string& dstBucket, const ObjectInfo& source,
                  const std::string& dstKey, const meta::MetadataMap& metadata,
                  const CopyTuning& tuning, std::string* dstETag) {
  const int64_t objectLength = source.contentLength;
  const ErrorLogInfo* log = c.elogInfo.get();
  S3Client& s3 = *conn.s3;
  std::string ignored;
  if (!dstETag) dstETag = &ignored;

  CreateMultipartUploadInput start;
  start.bucket = dstBucket;
  start.key = dstKey;
  start.metadata = metadata;
  std::string uploadId;
  Err startErr;
  // What dead copies or uploads of the target left open is listed while the upload starts, and
  // aborted (a copy resumes nothing); the listing may name the new upload itself.
  std::vector<OpenUpload> open;
  if (Err e = listOpenUploadsWhile(s3, dstBucket, dstKey, &open, [&] {
        startErr = s3.createMultipartUpload(start, &uploadId);
      })) {
    Debuglog(log, "multiPartCopy: open uploads of %v not listed: %v", dstKey, e);
  }
  std::erase_if(open, [&](const OpenUpload& u) { return u.uploadId == uploadId; });
  if (const int aborted = abortOpenUploads(s3, dstBucket, open); aborted > 0) {
    Debuglog(log, "multiPartCopy: aborted %v open uploads of %v", aborted, dstKey);
  }
  if (startErr) return storeError(startErr, "multiPartCopy: Failed to start multipart copy");
  if (uploadId.empty()) {
    return storeError(nullptr, "multiPartCopy: No upload id found in start upload request");
  }

  const int64_t partSize = copyPartSize(objectLength, tuning.smallPartSize);
  const int64_t numParts = copyPartCount(objectLength, partSize);
  if (numParts == 0 || c.gcs) {
    if (Err e = copyInOneRequest(c, s3, srcBucket, srcKey, source, dstBucket, dstKey, metadata,
                                 uploadId, dstETag)) {
      return e;
    }
  } else {
    Debuglog(log, "multiPartCopy: partSize %d numParts %d", partSize, numParts);
    // Each task writes only its own element; the array is read after every worker has ended.
    std::vector<CompletedPart> parts(static_cast<size_t>(numParts));
    HeaderList firstPartHeaders;  // the answer to part 1 (written by its task only)
    auto copyPart = [&](int64_t i) -> Err {
      UploadPartCopyInput in;
      in.bucket = dstBucket;
      in.key = dstKey;
      in.uploadId = uploadId;
      in.partNumber = static_cast<int>(i + 1);
      in.sourceBucket = srcBucket;
      in.sourceKey = srcKey;
      in.sourceRange = copyRangeText(i, partSize, objectLength);
      pinSource(source, &in.sourceIfMatch, &in.sourceIfUnmodifiedSince);
      Debuglog(log, "multiPartCopy: Attempting to upload part %d range: %s", i, in.sourceRange);
      if (tuning.partObserver) tuning.partObserver(true);
      std::string etag;
      Err e = s3.uploadPartCopy(in, &etag, i == 0 ? &firstPartHeaders : nullptr);
      if (tuning.partObserver) tuning.partObserver(false);
      if (e) return e;
      parts[static_cast<size_t>(i)] = {in.partNumber, etag};
      return nullptr;
    };
    if (Err e = runCopyParts(numParts, kCopyMaxInFlight, copyPart)) {
      abortUpload(s3, dstBucket, dstKey, uploadId);
      return storeError(e, Sprintf("multiPartCopy: Error uploading part : %w", e));
    }
    // The parts hold the version the caller looked at only if the source is still that version.
    Err changed = numParts == 1 && !source.etag.empty()
                      ? checkOnePartCopied(log, srcKey, source, parts[0].etag, firstPartHeaders)
                      : nullptr;
    if (!changed)
      changed = checkCopySourceUnchanged(s3, "multiPartCopy", srcBucket, srcKey, source);
    if (Err e = changed) {
      abortUpload(s3, dstBucket, dstKey, uploadId);
      return e;
    }
    CompleteMultipartUploadInput done;
    done.bucket = dstBucket;
    done.key = dstKey;
    done.uploadId = uploadId;
    done.parts = std::move(parts);
    // A copy of an object onto itself replaces the version it was pinned to, and only that one.
    if (srcBucket == dstBucket && srcKey == dstKey) {
      done.condition = conditionFromHead(nullptr, source);
    }
    std::string completedEtag;
    if (Err e = completeCopy(s3, done, metadata, &completedEtag)) {
      // An upload that was never completed keeps its copied parts in the store until aborted.
      abortUpload(s3, dstBucket, dstKey, uploadId);
      return storeError(e, Sprintf("multiPartCopy: Error completing upload: %w", e));
    }
    *dstETag = completedEtag;
  }
  Debuglog(log, "multiPartCopy: Successfully copied Bucket: %s Key: %s to Bucket: %s Key: %s",
           srcBucket, srcKey, dstBucket, dstKey);
  return nullptr;
}

Err copyObjects(const config& c, S3Connection& conn) {
  const ErrorLogInfo* log = c.elogInfo.get();
  Debuglog(log, "copy_objects: enter");
  if (c.mode == "segmented") return invalidRequest("copy is not suppoted in chunky mode!");
  Debuglog(log, "copy_objects: object %v to  %v for file %v", c.objectName, c.targetObjectName,
           c.filePath);
  CopyObjectInput in;
  in.bucket = c.bucketName;
  in.key = c.targetObjectName;
  in.sourceBucket = c.bucketName;
  in.sourceKey = c.objectName;
  if (Err e = conn.s3->copyObject(in, nullptr)) {
    return storeError(e,
                      Sprintf("Unable to copy object %v to %v", c.objectName, c.targetObjectName));
  }
  Debuglog(log, "copy_objects: copy complete %v to  %v for file %v", c.objectName,
           c.targetObjectName, c.filePath);
  return nullptr;
}

}  // namespace bf
