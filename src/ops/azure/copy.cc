#include "src/ops/azure/copy.h"

#include "src/errors/transfer_error.h"
#include "src/log/errorlog.h"
#include "src/ops/azure/copy_wait.h"
#include "src/util/gofmt.h"

namespace bf {

Err azStartCopy(const config& c, RequestConnection& conn, const std::string& source,
                const std::string& sourceETag, const std::string& target,
                const azure::Metadata& metadata, azure::CopyStart* start) {
  const auto& client = *conn.az->client;
  return client.startCopyFromUrl(c.bucketName, target, client.blobUrl(c.bucketName, source),
                                 metadata, sourceETag, start);
}

Err azAwaitCopy(const config& c, RequestConnection& conn, const std::string& target,
                const azure::CopyStart& start) {
  return awaitCopy(*conn.az->client, c.bucketName, target, start, copyWaitBound(c.partSizeKib),
                   c.elogInfo.get());
}

Err azCopyObjects(config& c, RequestConnection& conn) {
  const ErrorLogInfo* log = c.elogInfo.get();
  Debuglog(log, "copy_objects: enter");
  Debuglog(log, "copy_objects: object %v to  %v for file %v", c.objectName, c.targetObjectName,
           c.filePath);
  // Nothing was looked at before, so nothing is pinned: the service copies one version whole.
  azure::CopyStart start;
  Err e = azStartCopy(c, conn, c.objectName, "", c.targetObjectName, {}, &start);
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
