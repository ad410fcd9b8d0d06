#include "src/ops/azure/az_stamping.h"

#include <unistd.h>

#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/ops/s3/stamping.h"
#include "src/util/gofmt.h"

namespace bf {

Err azSetETagAndFileTime(const config& c, RequestConnection& conn) {
  if (!c.setetag) return nullptr;
  azure::BlobProperties props;
  if (Err e = conn.az->client->getBlobProperties(c.bucketName, c.objectName, &props)) {
    return storeError(e, Sprintf("Unable to head object %v", c.filePath));
  }
  if (props.contentLength < c.fileSize) {
    if (::truncate(c.filePath.c_str(), props.contentLength) != 0) {
      return storeError(pathError("truncate", c.filePath),
                        Sprintf("azDownload: Unable to truncate file %v", c.filePath));
    }
  }
  std::string timeText = stampTimeText(props.lastModifiedTime);
  if (Err e = nodeforgeSetETagAndFileTime(c, props.etag, timeText)) {
    return brevError(e, "Unable to exec nodeforge");
  }
  return nullptr;
}

}  // namespace bf
