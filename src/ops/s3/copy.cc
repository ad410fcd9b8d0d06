#include "src/ops/s3/copy.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "src/errors/transfer_error.h"
#include "src/log/errorlog.h"
#include "src/platform/s3/s3_client.h"
#include "src/request/operations.h"
#include "src/util/ascii.h"
#include "src/util/gofmt.h"

namespace bf {
namespace {

// Whether a single-request copy replaces the target's metadata with the caller's map.
bool singleCopyReplacesMetadata(const config& c) {
  return c.operation == kOpUpload || c.operation == kOpUploadAttrs ||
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

// One CopyObject for an empty object or with -gcs; the caller has started (and here aborts) a
// multipart upload.
Err copyInOneRequest(const config& c, S3Client& s3, const std::string& srcBucket,
                     const std::string& srcKey, const std::string& srcETag,
                     const std::string& dstBucket, const std::string& dstKey,
                     const meta::MetadataMap& metadata, const std::string& uploadId,
                     std::string* dstETag) {
  CopyObjectInput in;
  in.bucket = c.bucketName;
  in.key = dstKey;
  in.sourceBucket = c.bucketName;
  in.sourceKey = srcKey;
  in.sourceIfMatch = srcETag;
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

// HEADs the source again: none when it still has srcETag (or nothing is pinned), else a
// critical error that names the change.
Err checkSourceUnchanged(S3Client& s3, const std::string& bucket, const std::string& key,
                         const std::string& srcETag) {
  if (srcETag.empty()) return nullptr;
  ObjectInfo now;
  if (Err e = s3.headObject({bucket, key}, &now)) {
    return storeError(e, Sprintf("multiPartCopy: Unable to head source object %v", key));
  }
  if (now.etag == srcETag) return nullptr;
  return storeError(nullptr, Sprintf("multiPartCopy: source object %v changed during the copy "
                                     "(ETag %v, was %v)",
                                     key, now.etag, srcETag));
}

// An ETag without its quotes, in lower case.
std::string bareETag(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  return asciiLower(etag);
}

// A copy in one part whose source ETag is a plain MD5 (of the whole object) has copied exactly
// the version looked at only when the part's own MD5 is that ETag. This catches what the HEAD
// after the copy cannot: a store that ignores the part's precondition copied another version,
// and the looked-at version came back under the name before that HEAD.
Err checkSinglePartCopied(const std::string& key, const std::string& srcETag,
                          const std::string& partETag) {
  const std::string want = bareETag(srcETag);
  const bool plainMd5 = want.size() == 32 && std::all_of(want.begin(), want.end(), [](char ch) {
                          return asciiHexValue(static_cast<unsigned char>(ch)) >= 0;
                        });
  if (!plainMd5 || bareETag(partETag) == want) return nullptr;
  return storeError(nullptr, Sprintf("multiPartCopy: source object %v changed during the copy "
                                     "(copied part ETag %v, was %v)",
                                     key, partETag, srcETag));
}

}  // namespace

Err multiPartCopy(const config& c, RequestConnection& conn, const std::string& srcBucket,
                  const std::string& srcKey, const std::string& dstBucket, int64_t objectLength,
                  const std::string& srcETag, const std::string& dstKey,
                  const meta::MetadataMap& metadata, const CopyTuning& tuning,
                  std::string* dstETag) {
  const ErrorLogInfo* log = c.elogInfo.get();
  S3Client& s3 = *conn.s3;
  std::string ignored;
  if (!dstETag) dstETag = &ignored;

  CreateMultipartUploadInput start;
  start.bucket = dstBucket;
  start.key = dstKey;
  start.metadata = metadata;
  std::string uploadId;
  if (Err e = s3.createMultipartUpload(start, &uploadId)) {
    return storeError(e, "multiPartCopy: Failed to start multipart copy");
  }
  if (uploadId.empty()) {
    return storeError(nullptr, "multiPartCopy: No upload id found in start upload request");
  }

  const int64_t partSize = copyPartSize(objectLength, tuning.smallPartSize);
  const int64_t numParts = copyPartCount(objectLength, partSize);
  if (numParts == 0 || c.gcs) {
    if (Err e = copyInOneRequest(c, s3, srcBucket, srcKey, srcETag, dstBucket, dstKey, metadata,
                                 uploadId, dstETag)) {
      return e;
    }
  } else {
    Debuglog(log, "multiPartCopy: partSize %d numParts %d", partSize, numParts);
    // Each task writes only its own element; the array is read after every worker has ended.
    std::vector<CompletedPart> parts(static_cast<size_t>(numParts));
    auto copyPart = [&](int64_t i) -> Err {
      UploadPartCopyInput in;
      in.bucket = dstBucket;
      in.key = dstKey;
      in.uploadId = uploadId;
      in.partNumber = static_cast<int>(i + 1);
      in.sourceBucket = srcBucket;
      in.sourceKey = srcKey;
      in.sourceRange = copyRangeText(i, partSize, objectLength);
      in.sourceIfMatch = srcETag;
      Debuglog(log, "multiPartCopy: Attempting to upload part %d range: %s", i, in.sourceRange);
      if (tuning.partObserver) tuning.partObserver(true);
      std::string etag;
      Err e = s3.uploadPartCopy(in, &etag);
      if (tuning.partObserver) tuning.partObserver(false);
      if (e) return e;
      parts[static_cast<size_t>(i)] = {in.partNumber, etag};
      return nullptr;
    };
    if (Err e = runCopyParts(numParts, kCopyMaxInFlight, copyPart)) {
      abortUpload(s3, dstBucket, dstKey, uploadId);
      return storeError(e, Sprintf("multiPartCopy: Error uploading part : %w", e));
    }
    // The parts hold the version the caller looked at only if the source still has its ETag.
    Err changed = numParts == 1 ? checkSinglePartCopied(srcKey, srcETag, parts[0].etag) : nullptr;
    if (!changed) changed = checkSourceUnchanged(s3, srcBucket, srcKey, srcETag);
    if (Err e = changed) {
      abortUpload(s3, dstBucket, dstKey, uploadId);
      return e;
    }
    CompleteMultipartUploadInput done;
    done.bucket = dstBucket;
    done.key = dstKey;
    done.uploadId = uploadId;
    done.parts = std::move(parts);
    CompleteMultipartUploadOutput completed;
    if (Err e = s3.completeMultipartUpload(done, &completed)) {
      // An upload that was never completed keeps its copied parts in the store until aborted.
      abortUpload(s3, dstBucket, dstKey, uploadId);
      return storeError(e, Sprintf("multiPartCopy: Error completing upload: %w", e));
    }
    *dstETag = completed.etag;
  }
  Debuglog(log, "multiPartCopy: Successfully copied Bucket: %s Key: %s to Bucket: %s Key: %s",
           srcBucket, srcKey, dstBucket, dstKey);
  return nullptr;
}

Err copyObjects(config& c, RequestConnection& conn) {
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
