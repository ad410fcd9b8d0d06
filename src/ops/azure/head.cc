#include "src/ops/azure/head.h"

#include "src/errors/transfer_error.h"
#include "src/fsside/metadata_schema.h"
#include "src/ops/common/cache_entries.h"
#include "src/util/gofmt.h"

namespace bf {

Err azHead(const config& c, AzureConnection& conn) {
  azure::BlobProperties props;
  if (Err e = conn.az->client->getBlobProperties(c.bucketName, c.objectName, &props)) {
    return storeError(e, Sprintf("Unable to head objects %v", c.objectName));
  }
  if (!c.nodeforge) return nullptr;
  return headFileEntry(c, props.metadata.count(meta::kAzureSymlink) != 0, props.contentLength,
                       props.etag, props.lastModifiedTime);
}

}  // namespace bf
