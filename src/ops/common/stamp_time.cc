#include "src/ops/common/stamp_time.h"

#include <chrono>

#include "src/fsside/helper_commands.h"
#include "src/log/errorlog.h"
#include "src/platform/proc/run.h"
#include "src/request/operations.h"

namespace bf {

void toLocalTime(SysTime& t) { t += std::chrono::seconds(localOffsetSeconds(t)); }

std::string stampTimeText(SysTime objectTime) {
  toLocalTime(objectTime);
  return formatRFC3339UTC(objectTime);
}

SysTime stampTimeToInstant(SysTime stampTime) {
  // The offset belongs to the instant, which is what is sought: start from the offset at the
  // stamp time read as an instant, then take the offset at that first guess.
  SysTime guess = stampTime - std::chrono::seconds(localOffsetSeconds(stampTime));
  return stampTime - std::chrono::seconds(localOffsetSeconds(guess));
}

Err nodeforgeSetETagAndFileTime(const config& c, const std::string& etag,
                                const std::string& timeText, const std::string& path,
                                const std::string& objectName) {
  const ErrorLogInfo* log = c.elogInfo.get();
  StampSpec s;
  s.snapDirLen = c.snapDirLen;
  s.prefixLength =
      pathPrefixLength(c.filePath, c.bprefix, objectName.empty() ? c.objectName : objectName);
  s.mappedDirLen = c.mappedDirLen;
  s.downloadAll = c.operation == kOpDownloadAll;
  s.time = timeText;
  s.etag = etag;
  s.filePath = path.empty() ? c.filePath : path;
  if (c.snapDirLen != 0) Debuglog(log, "snapDirLen: %v ", c.snapDirLen);
  RunRequest req;
  req.path = helperPath(kNodeforge);
  req.args = stampArgs(log, s);
  Debuglog(log, "head: cmd: %v ", commandLineText(req.path, req.args));
  return runCommand(req);
}

}  // namespace bf
