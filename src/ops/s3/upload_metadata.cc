/*
 * Sends an attribute buffer to the store as an object under a key derived from the main object's
 * name. The buffer is wrapped as an in-memory body and goes through the managed uploader, whose
 * failure is returned as a store error naming that key.
 */
#include "src/ops/s3/upload_metadata.h"

#include <algorithm>

#include "src/errors/transfer_error.h"
#include "src/fsside/metadata_schema.h"
#include "src/log/errorlog.h"
#include "src/platform/s3/body_sources.h"
#include "src/platform/s3/managed_upload.h"
#include "src/request/operations.h"
#include "src/util/gofmt.h"

namespace bf {

Err uploadMetadataObject(const config& c, const S3Session& s3, const std::string& objectName,
                         const std::string& attrBuffer) {
  const std::string key = meta::metadataObjectName(objectName);
  MemoryBody body(attrBuffer);
  UploadInput in;
  in.bucket = c.bucketName;
  in.key = key;
  in.body = &body;
  in.size = body.size();
  // A part limit of one makes the single part as large as the buffer: one PutObject.
  UploadOptions opts;
  opts.maxUploadParts = 1;
  // An empty buffer still gets a part size of 1, so the uploader is not given zero.
  opts.partSize = std::max<int64_t>(in.size, 1);
  Debuglog(c.elogInfo.get(), "Uploading metadata for file %v", key);
  ManagedUploader uploader(s3, opts);
  if (Err e = uploader.upload(in, nullptr)) {
    return storeError(e, Sprintf("Unable to upload metadata object %v", key));
  }
  return nullptr;
}

}  // namespace bf
