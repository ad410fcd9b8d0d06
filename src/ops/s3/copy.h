// Server-side copies of S3 objects: the data never passes through the host.
//
//  - multiPartCopy: copies one object, with one CopyObject request for an empty object or with
//    -gcs, else as a multipart upload whose parts are filled by UploadPartCopy requests, at most
//    nine at once. Used by the metadata-only update of an upload, rename, upload-attrs, replace.
//  - copyObjects: the "copy" operation, one CopyObject keeping the source's data and metadata.
//
// The copy source travels in x-amz-copy-source as "bucket/key" with every byte but A-Z a-z 0-9
// - _ . ~ percent-escaped; a blank is %20 (a "+" would be read as a literal plus by the stores).
//
// No state between calls. A multipart copy runs its part requests on worker threads of its own
// and joins them all before it returns; the S3 client is safe to share between them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "src/connections/s3_sessions.h"
#include "src/errors/error.h"
#include "src/fsside/metadata_schema.h"
#include "src/ops/s3/copy_parts.h"
#include "src/platform/s3/s3_client.h"
#include "src/platform/s3/s3_types.h"
#include "src/request/config.h"

namespace bf {

// Test settings of multiPartCopy; the defaults are the production behaviour.
struct CopyTuning {
  int64_t smallPartSize = kCopySmallPartSize;  // part size up to 16 GiB (tests lower it)
  // Called by each part task before (true) and after (false) its request; may be null.
  std::function<void(bool starting)> partObserver;
};

// Copies srcBucket/srcKey to dstBucket/dstKey. `source` is the source as the caller's HEAD
// answered it: its length decides the parts, its ETag and Last-Modified pin the copy. A multipart
// copy always gives the target `metadata`; the single request (empty object, or -gcs) replaces
// the metadata with it only for "upload", "upload-attrs", "replace" and "rename" with -pmode 11,
// and
// otherwise keeps the source's. Errors of the multipart path are nonBrevErrors; the single
// request's failure is the store client's error itself, for the caller to wrap. A failed
// multipart copy is aborted.
//
// Pinning (when source.etag is not empty): every copy request carries the ETag as
// x-amz-copy-source-if-match and the Last-Modified as x-amz-copy-source-if-unmodified-since, so
// that a store that honours them never copies another version in part. Not every store does
// (and S3 itself copies when the ETag matches though the time does not), so the multipart path
// also checks a copy in one part by its part's ETag where that is the MD5 of the bytes, and HEADs
// the source again after its parts: when ETag or Last-Modified differ from the pinned ones, the
// upload is aborted instead of completed ("changed during the copy"). Without an ETag the copy is
// not pinned to a version.
//
// Before the upload starts, the open multipart uploads of the target key are aborted (what a
// killed copy or upload left; open_uploads.h, which also says what becomes of a live one). A copy
// of an object onto itself (the metadata-only update, upload-attrs) completes on the condition
// that the object is still the pinned version (If-Match; write_condition.h): a store that knows
// the condition refuses to complete over a newer object, and the copy fails (status 235).
//
// *dstETag (optional) receives the ETag of the new object as the completing answer names it.
Err multiPartCopy(const config& c, S3Connection& conn, const std::string& srcBucket,
                  const std::string& srcKey, const std::string& dstBucket, const ObjectInfo& source,
                  const std::string& dstKey, const meta::MetadataMap& metadata,
                  const CopyTuning& tuning = {}, std::string* dstETag = nullptr);

// HEADs bucket/key and compares the answer with `pinned`, the version a copy was made of
// (copy_pin.h): none when it is still that version (or nothing was pinned), else a critical
// nonBrevError "<who>: source object <key> changed during the copy (...)" (status 235), or the
// HEAD's failure wrapped. Callers take this look before a step that would lose the source's
// data: completing a copy, deleting a copied source.
Err checkCopySourceUnchanged(S3Client& s3, const std::string& who, const std::string& bucket,
                             const std::string& key, const ObjectInfo& pinned);

// The "copy" operation: c.objectName to c.targetObjectName in c.bucketName with one CopyObject.
// The metadata object is not copied. Refuses -mode segmented (status 156).
Err copyObjects(const config& c, S3Connection& conn);

}  // namespace bf
