#include "src/ops/azure/delete.h"

#include <sys/stat.h>

#include "src/errors/transfer_error.h"
#include "src/fsside/metadata_schema.h"
#include "src/log/errorlog.h"
#include "src/util/gofmt.h"

namespace bf {

Err azDeleteObj(const config& c, AzureConnection& conn) {
  const ErrorLogInfo* log = c.elogInfo.get();
  const auto& client = *conn.az->client;
  Debuglog(log, "delete: file: %v - object: %v", c.filePath, c.objectName);

  // A status that can be read means the path is there again and its blob must stay.
  struct stat st {};
  if (::lstat(c.filePath.c_str(), &st) == 0) {
    Errorlog(log,
             "azDeleteObj: File %v should have been deleted locally but file is present.Skipping "
             "to delete..",
             c.filePath);
    return nullptr;
  }

  // ".zel/<name>" is the blob's metadata blob only when the blob says it has one; any other
  // blob of that name beside a blob is a user's own and stays. Without the blob it is claimed by
  // nothing: an earlier delete or rename stopped before it removed it, and this delete does.
  azure::BlobProperties props;
  const Err head = client.getBlobProperties(c.bucketName, c.objectName, &props);
  const bool ownsMetadataBlob =
      IsAZObjNotFoundErr(head) ||
      (!head && meta::namesMetadataObject(props.metadata, meta::azureName(meta::kXattr)));
  // The metadata blob is tidied up on a best-effort basis.
  auto deleteMetadataBlob = [&] {
    if (!ownsMetadataBlob) return;
    if (Err e = client.deleteBlob(c.bucketName, meta::metadataObjectName(c.objectName))) {
      if (!IsAZObjNotFoundErr(e)) Errorlog(log, "%v", errText(e));
    }
  };

  if (Err e = client.deleteBlob(c.bucketName, c.objectName)) {
    // A blob already gone still fails the request, as it always has; its metadata blob goes.
    if (IsAZObjNotFoundErr(e)) deleteMetadataBlob();
    // The misspelling is part of the message the file system's callers match: keep it.
    return storeError(e, Sprintf("Undable to delete object %v", c.objectName));
  }
  Debuglog(log, "Deleted object %v", c.objectName);
  deleteMetadataBlob();
  return nullptr;
}

}  // namespace bf
