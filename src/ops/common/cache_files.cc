#include "src/ops/common/cache_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include "src/errors/system_errors.h"
#include "src/fsside/beneath.h"
#include "src/fsside/helper_commands.h"
#include "src/log/errorlog.h"
#include "src/ops/common/stamp_time.h"
#include "src/util/pathname.h"

namespace bf {
namespace {

std::atomic<uint64_t> tempNameCounter{0};

}  // namespace

std::string downloadTempName(const std::string& filePath, SysTime now) {
  return dirPart(filePath) + "/." + baseName(filePath) + "." + formatRFC3339UTC(now) + "." +
         std::to_string(::getpid()) + "." + std::to_string(++tempNameCounter);
}

bool rangeEndFits(int64_t dataOffset, int64_t dataLength) {
  return dataLength <= 0 || dataOffset <= std::numeric_limits<int64_t>::max() - (dataLength - 1);
}

Err truncateNoFollow(const std::string& path, int64_t size, int dirFd) {
  int fd = ::openat(dirFd, nameInDir(dirFd, path).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return pathError("truncate", path, errno);
  int rc = ::ftruncate(fd, static_cast<off_t>(size));
  int err = errno;
  ::close(fd);
  return rc == 0 ? nullptr : pathError("truncate", path, err);
}

void wholeIfObjectIsNewer(config& c, SysTime objectLastModified, const char* who) {
  // Both sides are stamp times, so the text order is the time order.
  std::string objTime = stampTimeText(objectLastModified);
  if (objTime > c.ifModifiedSinceStr) {
    c.dataOffset = 0;
    c.dataLength = 0;
    Debuglog(c.elogInfo.get(), "%v: object (%v) is newer than file (%v) -> download entire file.",
             who, objTime, c.ifModifiedSinceStr);
  } else {
    Debuglog(c.elogInfo.get(),
             "%v: object (%v) is not newer than file (%v) -> continue with range download.", who,
             objTime, c.ifModifiedSinceStr);
  }
}

}  // namespace bf
