/*
 * Answers a yes/no question from one listing call, without following further pages.
 */
#include "src/ops/s3/dir_probe.h"

#include "src/errors/store_errors.h"
#include "src/errors/transfer_error.h"
#include "src/platform/s3/s3_client.h"
#include "src/util/gofmt.h"

namespace bf {

Err directoryExists(const config& c, S3Connection& conn, const std::string& dirPrefix,
                    bool* exists) {
  ListObjectsV2Input in;
  in.bucket = c.bucketName;
  in.prefix = dirPrefix;
  // Keys below a subdirectory come back as common prefixes, so either list may be the only
  // non-empty one.
  in.delimiter = "/";
  ListObjectsOutput out;
  if (Err e = conn.s3->listObjectsV2(in, &out)) {
    // *exists stays unwritten on this path.
    return storeError(e, Sprintf("Unable to list objects in bucket %v", c.bucketName));
  }
  *exists = !out.contents.empty() || !out.commonPrefixes.empty();
  return nullptr;
}

}  // namespace bf
