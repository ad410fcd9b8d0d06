#include "src/ops/azure/copy.h"

#include "src/errors/transfer_error.h"
#include "src/log/errorlog.h"
#include "src/ops/azure/copy_wait.h"
#include "src/util/gofmt.h"

namespace bf {

std::optional<SysTime> azLastModifiedOf(const azure::BlobProperties& props) {
  if (props.lastModified.empty()) return std::nullopt;
  return props.lastModifiedTime;
}

Err azStartCopy(const config& c, AzureConnection& conn, const std::string& source,
                const azure::BlobProperties* pinned, const std::string& target,
                const azure::Metadata& metadata, azure::CopyStart* start) {
  const auto& client = *conn.az->client;
  const std::string etag = pinned ? pinned->etag : std::string();
  const std::optional<SysTime> since = pinned ? azLastModifiedOf(*pinned) : std::nullopt;
  return client.startCopyFromUrl(c.bucketName, target, client.blobUrl(c.bucketName, source),
                                 metadata, etag, since, start);
}

Err azAwaitCopy(const config& c, AzureConnection& conn, const std::string& target,
                const azure::CopyStart& start) {
  return awaitCopy(*conn.az->client, c.bucketName, target, start, copyWaitBound(c.partSizeKib),
                   c.elogInfo.get());
}

Err azCopyObjects(const config& c, AzureConnection& conn) {
  const ErrorLogInfo* log = c.elogInfo.get();
  Debuglog(log, "copy_objects: enter");
  Debuglog(log, "copy_objects: object %v to  %v for file %v", c.objectName, c.targetObjectName,
           c.filePath);
  // Nothing was looked at before, so nothing is pinned: the service copies one version whole.
  azure::CopyStart start;
  Err e = azStartCopy(c, conn, c.objectName, nullptr, c.targetObjectName, {}, &start);
  if (!e) e = azAwaitCopy(c, conn, c.targetObjectName, start);
  if (e) {
    return storeError(e,
                      Sprintf("Unable to copy object %v to %v", c.objectName, c.targetObjectName));
  }
  Debuglog(log, "copy_objects: copy complete %v to  %v for file %v", c.objectName,
           c.targetObjectName, c.filePath);
  return nullptr;
}

}  // namespace bf
