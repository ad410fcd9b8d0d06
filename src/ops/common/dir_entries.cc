#include "src/ops/common/dir_entries.h"

#include <limits>

#include "src/errors/transfer_error.h"
#include "src/fsside/helper_commands.h"
#include "src/log/errorlog.h"
#include "src/platform/proc/run.h"
#include "src/util/ascii.h"

namespace bf {

int64_t parseSignedDecimal(std::string_view text, bool* ok) {
  *ok = false;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return 0;
  }
  // Accumulate towards the sign so that the smallest value is reachable.
  int64_t v = 0;
  for (char ch : digits) {
    int d = ch - '0';
    if (!negative) {
      if (v > (std::numeric_limits<int64_t>::max() - d) / 10) {
        return std::numeric_limits<int64_t>::max();
      }
      v = v * 10 + d;
    } else {
      if (v < (std::numeric_limits<int64_t>::min() + d) / 10) {
        return std::numeric_limits<int64_t>::min();
      }
      v = v * 10 - d;
    }
  }
  *ok = true;
  return v;
}

RunRequest dirEntryRequest(const config& c, bool isObjDir, bool cachedHint) {
  int64_t len = pathPrefixLength(c.filePath, c.bprefix, c.objectName) + (isObjDir ? 1 : 0);
  RunRequest req;
  req.path = helperPath(kNodeforge);
  req.args = dirEntryArgs(c.elogInfo.get(), cachedHint, c.parentInode, len, c.filePath);
  return req;
}

Err createDir(const config& c, bool isObjDir, bool* alreadyCached) {
  RunRequest req = dirEntryRequest(c, isObjDir, alreadyCached != nullptr);
  Err err = runCommand(req);
  Debuglog(c.elogInfo.get(), "createDir: dir cmd: %v err %v", commandLineText(req.path, req.args),
           err);
  return err;
}

Err directoryEntry(const config& c, bool isObjDir, bool* alreadyCached) {
  if (Err e = createDir(c, isObjDir, alreadyCached))
    return brevError(e, "Unable to exec nodeforge");
  if (alreadyCached) *alreadyCached = true;
  return nullptr;
}

Err createDirXattr(const config& c, bool isObjDir, bool* alreadyCached, int64_t size,
                   const std::string& etag, const std::string& timeText) {
  const ErrorLogInfo* log = c.elogInfo.get();
  if (alreadyCached) *alreadyCached = false;
  AttrEntrySpec s;
  s.cached = alreadyCached != nullptr;
  s.directory = isObjDir;
  s.size = size;
  s.parentInode = c.parentInode;
  s.time = timeText;
  s.prefixLength = pathPrefixLength(c.filePath, c.bprefix, c.objectName) + (isObjDir ? 1 : 0);
  s.etag = etag;
  s.filePath = c.filePath;
  RunRequest req;
  req.path = helperPath(kNodeforge);
  req.args = attrEntryArgs(log, s);
  req.captureStdout = alreadyCached != nullptr;
  Debuglog(log, "createDirXattr: cmd: %v ", commandLineText(req.path, req.args));
  RunResult res;
  if (Err e = runCommand(req, &res)) return brevError(e, "Unable to exec nodeforge");
  if (alreadyCached) {
    bool ok = false;
    int64_t caBits = parseSignedDecimal(trimAsciiSpace(res.out), &ok);
    Debuglog(log, "getobjmetats: caBits %v", caBits);
    *alreadyCached = ok && (caBits & 1) != 0;
  }
  return nullptr;
}

}  // namespace bf
