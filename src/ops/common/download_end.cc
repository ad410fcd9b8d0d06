#include "src/ops/common/download_end.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/cache_path_turn.h"
#include "src/fsside/helper_commands.h"
#include "src/log/errorlog.h"
#include "src/util/gofmt.h"
#include "src/util/pathname.h"
#include "src/util/unique_fd.h"

namespace bf {

namespace {

// Flushes the directory that holds the cached file (dirFd, or the path's directory part); a
// failure is logged only: the data and the stamp are in place either way.
void syncDirectory(const config& c, int dirFd) {
  UniqueFd dir(dirFd == AT_FDCWD
                   ? ::open(dirPart(c.filePath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                   : ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) {
    Errorlog(c.elogInfo.get(), "could not flush the directory of %v: %v", c.filePath,
             PathError("fsync", dirPart(c.filePath), errno).text());
  }
}

}  // namespace

config onDataPath(const config& c, const std::string& dataPath) {
  config onData = c;
  onData.filePath = dataPath;
  return onData;
}

config stampingRecord(const config& c) {
  config stamping = c;
  stamping.setetag = true;
  return stamping;
}

void TempFileGuard::arm(std::string path, int lockedFd) {
  path_ = std::move(path);
  if (lockedFd >= 0) lock_.reset(::fcntl(lockedFd, F_DUPFD_CLOEXEC, 0));
}

TempFileGuard::~TempFileGuard() {
  // Removed while still locked: no clean-up of another request takes it meanwhile.
  if (!path_.empty()) ::unlinkat(dirFd_, nameInDir(dirFd_, path_).c_str(), 0);
}

Err finishDownload(const config& c, const DownloadEnd& d,
                   const std::function<Err(const StampTarget&, bool turnHeld)>& stamp,
                   const std::function<Err(const std::string& dataPath)>& applyMetadata,
                   TempFileGuard* temp) {
  // Stamp and metadata go to the file that holds the data, before it becomes visible under its
  // final name: with -rename that is the temporary file, which only this request knows of.
  StampTarget t;
  t.path = d.dataPath;
  t.dirFd = d.dirFd;
  t.entry = d.written;
  if (Err e = stamp(t, d.turnHeld || d.moveIntoPlace)) return e;
  if (applyMetadata) {
    if (Err e = applyMetadata(d.dataPath)) return e;
  }
  if (!d.moveIntoPlace) return nullptr;
  // Not while a write of this process checks and stamps the file that the path names now.
  CachePathTurn turn(c.filePath);
  if (::renameat(d.dirFd, nameInDir(d.dirFd, d.dataPath).c_str(), d.dirFd,
                 nameInDir(d.dirFd, c.filePath).c_str()) != 0) {
    return brevError(std::make_shared<LinkError>("rename", d.dataPath, c.filePath, errno),
                     Sprintf("%vUnable to rename downloaded file %v to %v",
                             std::string(d.messagePrefix), d.dataPath, c.filePath));
  }
  temp->release();
  // The rename is made durable too: after a power loss the path names the file that the stamp
  // describes, not the one it replaced.
  if (c.setetag) syncDirectory(c, d.dirFd);
  return nullptr;
}

}  // namespace bf
