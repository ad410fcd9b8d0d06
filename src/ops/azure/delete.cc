#include "src/ops/azure/delete.h"

#include <sys/stat.h>

#include "src/errors/transfer_error.h"
#include "src/fsside/metadata_schema.h"
#include "src/log/errorlog.h"
#include "src/util/gofmt.h"

namespace bf {

Err azDeleteObj(config& c, RequestConnection& conn) {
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
  // blob of that name is a user's own and stays.
  azure::BlobProperties props;
  const bool ownsMetadataBlob =
      !client.getBlobProperties(c.bucketName, c.objectName, &props) &&
      meta::namesMetadataObject(props.metadata, meta::azureName(meta::kXattr));

  if (Err e = client.deleteBlob(c.bucketName, c.objectName)) {
    return storeError(e, Sprintf("Undable to delete object %v", c.objectName));
  }
  Debuglog(log, "Deleted object %v", c.objectName);

  // The metadata blob is tidied up on a best-effort basis: the request already succeeded.
  if (!ownsMetadataBlob) return nullptr;
  if (Err e = client.deleteBlob(c.bucketName, meta::metadataObjectName(c.objectName))) {
    if (!IsAZObjNotFoundErr(e)) Errorlog(log, "%v", errText(e));
  }
  return nullptr;
}

}  // namespace bf
