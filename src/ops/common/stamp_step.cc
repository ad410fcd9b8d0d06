#include "src/ops/common/stamp_step.h"

#include "src/errors/transfer_error.h"
#include "src/fsside/cache_path_turn.h"
#include "src/log/errorlog.h"
#include "src/ops/common/stamp_time.h"
#include "src/util/gofmt.h"

namespace bf {

Err entryChangedError(const Err& e, const std::string& path) {
  return brevError(e, Sprintf("Unable to stamp file %v", path));
}

Err stampEntryTurnHeld(const config& c, const StampTarget& t, const ObjectVersion& v,
                       std::string_view expectedEtag) {
  if (!stampWanted(c, t)) return nullptr;
  const ErrorLogInfo* log = c.elogInfo.get();
  if (Err e = checkEntryUnchanged(t.path, t.dirFd, t.entry)) return entryChangedError(e, t.path);
  if (!expectedEtag.empty() && !sameVersionEtag(v.etag, expectedEtag)) {
    return storeError(nullptr, Sprintf("object %v was replaced (ETag %v, expected %v); the file "
                                       "is not stamped",
                                       stampedObject(c, t), v.etag, std::string(expectedEtag)));
  }
  // An answer without Last-Modified stamps the zero time rather than failing the request.
  const std::string timeText = stampTimeText(v.lastModifiedTime.value_or(SysTime{}));
  if (Err e = nodeforgeSetETagAndFileTime(c, v.etag, timeText, t.path, stampedObject(c, t))) {
    return brevError(e, "Unable to exec nodeforge");
  }
  // Another process may have renamed an entry over the path while the helper ran, which then
  // stamped that entry. The stamp itself moves the change time, so identity and size are what
  // is compared here.
  if (Err e = checkSameEntry(t.path, t.dirFd, t.entry)) {
    if (Err back = nodeforgeSetETagAndFileTime(c, "", timeText, t.path, stampedObject(c, t))) {
      Errorlog(log, "could not take back the stamp of %v: %v", t.path, back);
    }
    return entryChangedError(e, t.path);
  }
  return nullptr;
}

Err stampEntry(const config& c, const StampTarget& t, const ObjectVersion& v,
               std::string_view expectedEtag) {
  if (!stampWanted(c, t)) return nullptr;
  CachePathTurn turn(t.path);
  return stampEntryTurnHeld(c, t, v, expectedEtag);
}

}  // namespace bf
