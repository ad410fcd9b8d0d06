#include "src/ops/s3/stamping.h"

#include <chrono>

#include "src/errors/transfer_error.h"
#include "src/fsside/metadata_schema.h"
#include "src/log/errorlog.h"
#include "src/ops/s3/segmented_size.h"
#include "src/request/operations.h"

namespace bf {

ObjectVersion versionOf(const ObjectInfo& answer) {
  ObjectVersion v;
  v.etag = answer.etag;
  v.size = answer.contentLength;
  v.lastModified = answer.lastModifiedText;
  v.lastModifiedTime = answer.lastModified;
  v.metadata = answer.metadata;
  return v;
}

Err setETagAndFileTimeFrom(const config& c, const StampTarget& t, const ObjectInfo& answer,
                           std::string_view expectedEtag, bool turnHeld) {
  if (!stampWanted(c, t)) return nullptr;
  // Segmented objects record their full size in metadata; it is only logged here.
  if (c.mode == "segmented") {
    logSegmentedSize(c.elogInfo.get(), "head", readSegmentedSize(c.elogInfo.get(), "head", answer));
  }
  const ObjectVersion v = versionOf(answer);
  if (Err e = turnHeld ? stampEntryTurnHeld(c, t, v, expectedEtag)
                       : stampEntry(c, t, v, expectedEtag)) {
    return e;
  }
  Debuglog(c.elogInfo.get(), "setETagAndFileTime: completed: %v ", answer.etag);
  return nullptr;
}

Err setETagAndFileTime(const config& c, S3Connection& conn, const StampTarget& t,
                       std::string_view expectedEtag) {
  if (!stampWanted(c, t)) return nullptr;
  ObjectInfo info;
  if (Err e = conn.s3->headObject({c.bucketName, stampedObject(c, t)}, &info)) {
    return storeError(e, Sprintf("Unable to head object %v", t.path));
  }
  return setETagAndFileTimeFrom(c, t, info, expectedEtag);
}

}  // namespace bf
