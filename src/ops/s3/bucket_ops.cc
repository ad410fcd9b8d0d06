#include "src/ops/s3/bucket_ops.h"

#include "src/errors/transfer_error.h"
#include "src/util/gofmt.h"

namespace bf {

Err blookup(const config& c, S3Connection& conn) {
  if (Err e = conn.s3->headBucket({c.bucketName})) {
    return storeError(e, Sprintf("Unable to lookup bucket %v", c.bucketName));
  }
  return nullptr;
}

Err bcreate(const config& c, S3Connection& conn) {
  // An existing bucket is reported before any create request is sent.
  if (!blookup(c, conn)) {
    return brevError(nullptr, Sprintf("Bucket %v already exists ", c.bucketName), 17);
  }
  CreateBucketInput in;
  in.bucket = c.bucketName;
  if (Err e = conn.s3->createBucket(in)) {
    return storeError(e, Sprintf("Unable to create bucket %v", c.bucketName));
  }
  return nullptr;
}

Err bdelete(const config& c, S3Connection& conn) {
  if (Err e = conn.s3->deleteBucket({c.bucketName})) {
    return storeError(e, Sprintf("Unable to delete bucket %v", c.bucketName));
  }
  return nullptr;
}

}  // namespace bf
