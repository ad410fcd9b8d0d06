/*
 * Turns a request and its object's attributes into arguments for the nodeforge helper, runs it and
 * wraps a failure as a BrevError. headFileEntry runs the helper on every call, while
 * lookupFileEntry first compares time and ETag and may return without running it. Neither changes
 * the request.
 */
#include "src/ops/common/cache_entries.h"

#include "src/errors/transfer_error.h"
#include "src/fsside/helper_commands.h"
#include "src/log/errorlog.h"
#include "src/ops/common/file_attr_match.h"
#include "src/ops/common/stamp_time.h"
#include "src/platform/proc/run.h"

namespace bf {

Err headFileEntry(const config& c, bool symlink, int64_t size, const std::string& etag,
                  SysTime lastModified) {
  const ErrorLogInfo* log = c.elogInfo.get();
  FileEntrySpec s;
  s.size = size;
  s.symlink = symlink;
  s.parentInode = c.parentInode;
  s.prefixLength = pathPrefixLength(c.filePath, c.bprefix, c.objectName);
  s.etag = etag;
  s.time = stampTimeText(lastModified);
  s.filePath = c.filePath;
  RunRequest req;
  req.path = helperPath(kNodeforge);
  req.args = fileEntryArgs(log, s);
  Debuglog(log, "head: cmd: %v ", commandLineText(req.path, req.args));
  if (Err e = runCommand(req)) return brevError(e, "Unable to exec nodeforge");
  return nullptr;
}

Err lookupFileEntry(const config& c, const char* who, const LookedUpFile& f, bool isObjDir,
                    bool* alreadyCached) {
  const ErrorLogInfo* log = c.elogInfo.get();
  SysTime lastModified = f.lastModified;
  toLocalTime(lastModified);
  if (fileAttrMatch(c, lastModified, f.etag)) return nullptr;

  // Cleared before the helper runs, so a failed run reports the data as not cached.
  if (alreadyCached) *alreadyCached = false;
  FileEntrySpec s;
  s.symlink = f.symlink;
  // A null alreadyCached means the caller does not want the flag; the helper is then not asked for
  // it and its output is not captured.
  s.cached = alreadyCached != nullptr;
  s.size = f.size;
  s.parentInode = c.parentInode;
  // An object directory's prefix counts one character more: a computed length of 12 is passed as
  // 13.
  s.prefixLength = pathPrefixLength(c.filePath, c.bprefix, c.objectName) + (isObjDir ? 1 : 0);
  s.etag = f.etag;
  s.time = formatRFC3339UTC(lastModified);
  s.filePath = c.filePath;
  RunRequest req;
  req.path = helperPath(kNodeforge);
  req.args = fileEntryArgs(log, s);
  req.captureStdout = alreadyCached != nullptr;
  Debuglog(log, "%v: cmd: %v", who, commandLineText(req.path, req.args));
  RunResult res;
  if (Err e = runCommand(req, &res)) return brevError(e, "Unable to exec nodeforge");
  // Reached only after a successful run, so the flag is never read from a failed helper's output.
  if (alreadyCached) *alreadyCached = parseCachedBits(res.out);
  return nullptr;
}

}  // namespace bf
