#include "src/ops/azure/stamping.h"

#include "src/errors/transfer_error.h"
#include "src/ops/common/cache_files.h"
#include "src/ops/common/stamp_time.h"
#include "src/util/gofmt.h"

namespace bf {

Err azSetETagAndFileTimeFrom(const config& c, const azure::BlobProperties& version,
                             const std::string& path) {
  if (!c.setetag) return nullptr;
  const std::string& target = path.empty() ? c.filePath : path;
  if (version.contentLength >= 0 && version.contentLength < c.fileSize) {
    // Never through a link at the path: the cut applies to the cached file itself.
    if (Err e = truncateNoFollow(target, version.contentLength)) {
      return storeError(e, Sprintf("azDownload: Unable to truncate file %v", c.filePath));
    }
  }
  std::string timeText = stampTimeText(version.lastModifiedTime);
  if (Err e = nodeforgeSetETagAndFileTime(c, version.etag, timeText, path)) {
    return brevError(e, "Unable to exec nodeforge");
  }
  return nullptr;
}

Err azSetETagAndFileTime(const config& c, RequestConnection& conn, const std::string& path,
                         const std::string& expectedEtag) {
  if (!c.setetag) return nullptr;
  azure::BlobProperties props;
  if (Err e = conn.az->client->getBlobProperties(c.bucketName, c.objectName, &props)) {
    return storeError(e, Sprintf("Unable to head object %v", c.filePath));
  }
  if (!expectedEtag.empty() && props.etag != expectedEtag) {
    return storeError(nullptr, Sprintf("blob %v was replaced (ETag %v, expected %v); the file "
                                       "is not stamped",
                                       c.objectName, props.etag, expectedEtag));
  }
  return azSetETagAndFileTimeFrom(c, props, path);
}

}  // namespace bf
