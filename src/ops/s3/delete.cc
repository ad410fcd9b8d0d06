#include "src/ops/s3/delete.h"

#include <sys/stat.h>

#include "src/errors/store_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/metadata_schema.h"
#include "src/log/errorlog.h"
#include "src/util/gofmt.h"

namespace bf {

Err deleteObj(const config& c, S3Connection& conn) {
  const ErrorLogInfo* log = c.elogInfo.get();
  Debuglog(log, "delete: enter");
  Debuglog(log, "delete: file: %v - object: %v", c.filePath, c.objectName);
  if (c.mode == "segmented") return invalidRequest("Chunky mode is not supported!");

  // Any failure to read the status counts as "gone"; a status that can be read means the path
  // is there again and its object must stay.
  struct stat st {};
  if (::lstat(c.filePath.c_str(), &st) == 0) {
    Errorlog(log,
             "deleteObj: File %v should have been deleted locally but file is present.Skipping "
             "to delete..",
             c.filePath);
    return nullptr;
  }

  // ".zel/<name>" is the object's metadata object only when the object says it has one; any
  // other object of that name beside an object is a user's own and stays. Without the object it
  // is claimed by nothing: an earlier delete or rename stopped before it removed it, and this
  // delete does.
  ObjectInfo info;
  const Err head = conn.s3->headObject({c.bucketName, c.objectName}, &info);
  const S3Error* missing = findAs<S3Error>(head);
  const bool gone = missing != nullptr && missing->httpStatus() == 404;
  const bool ownsMetadataObject =
      gone || (!head && meta::namesMetadataObject(info.metadata, meta::kCanonXattr));

  if (Err e = conn.s3->deleteObject({c.bucketName, c.objectName, ""})) {
    // The misspelling is part of the message the file system's callers match: keep it.
    return storeError(e, Sprintf("Undable to delete object %v", c.objectName));
  }
  Debuglog(log, "Deleted object %v", c.objectName);

  // The metadata object is tidied up on a best-effort basis: the request already succeeded.
  if (!ownsMetadataObject) return nullptr;
  if (Err e = conn.s3->deleteObject({c.bucketName, meta::metadataObjectName(c.objectName), ""})) {
    if (!IsObjNotFoundErr(e)) Errorlog(log, "%v", errText(e));
  }
  return nullptr;
}

}  // namespace bf
