#include "src/ops/common/cache_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <vector>

#include "src/errors/system_errors.h"
#include "src/fsside/beneath.h"
#include "src/fsside/helper_commands.h"
#include "src/log/errorlog.h"
#include "src/ops/common/download_temp.h"
#include "src/ops/common/stamp_time.h"
#include "src/util/pathname.h"

namespace bf {
namespace {

std::atomic<uint64_t> tempNameCounter{0};

// Bytes moved by one copy call.
constexpr off_t kCopyChunk = 8 * 1024 * 1024;

// Writes all n bytes of p at offset off of fd; false with errno set on failure.
bool writeAllAt(int fd, const char* p, size_t n, off_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return true;
}

// Copies [off, off + len) of src to the same offsets of dst: in the kernel (copy_file_range)
// while the file systems take it, else by reading and writing. A source that ends early (it
// shrank meanwhile) ends the copy; the caller sets the size.
Err copyExtent(int src, int dst, off_t off, off_t len, bool* inKernel, const std::string& path) {
  std::vector<char> buf;
  while (len > 0) {
    const size_t want = static_cast<size_t>(std::min(len, kCopyChunk));
    ssize_t n;
    if (*inKernel) {
      loff_t from = off;
      loff_t to = off;
      n = ::copy_file_range(src, &from, dst, &to, want, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        *inKernel = false;
        continue;
      }
    } else {
      if (buf.empty()) buf.resize(static_cast<size_t>(kCopyChunk));
      n = ::pread(src, buf.data(), want, off);
      if (n > 0 && !writeAllAt(dst, buf.data(), static_cast<size_t>(n), off)) n = -1;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("copy", path, errno);
    if (n == 0) return nullptr;
    off += n;
    len -= n;
  }
  return nullptr;
}

// Gives the empty file dst the size bytes of src: shared extents where the file system can
// clone, else the data extents copied one by one, so that holes stay holes; the size last.
Err copyCachedBytes(int src, int dst, off_t size, const std::string& path) {
  if (::ioctl(dst, FICLONE, src) == 0) return nullptr;
  bool inKernel = true;
  for (off_t off = 0; off < size;) {
    off_t data = ::lseek(src, off, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole up to the end
    if (data < 0) return pathError("seek", path, errno);
    off_t hole = ::lseek(src, data, SEEK_HOLE);
    if (hole <= data || hole > size) hole = size;
    if (data >= hole) break;
    if (Err e = copyExtent(src, dst, data, hole - data, &inKernel, path)) return e;
    off = hole;
  }
  if (::ftruncate(dst, size) != 0) return pathError("truncate", path, errno);
  return nullptr;
}

}  // namespace

Err createRenameTemp(int dirFd, const std::string& filePath, const std::string& tempPath,
                     bool startFromCached, UniqueFd* out) {
  const std::string cachedName = nameInDir(dirFd, filePath);
  const std::string tempName = nameInDir(dirFd, tempPath);
  struct stat cached {};
  bool haveCached = false;
  UniqueFd src;
  if (startFromCached) {
    // Non-blocking, so that a pipe planted at the path cannot stall the open.
    src.reset(::openat(dirFd, cachedName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!src.valid() && errno != ENOENT) return pathError("open", filePath, errno);
    if (src.valid()) {
      if (::fstat(src.get(), &cached) != 0) return pathError("stat", filePath, errno);
      if (!S_ISREG(cached.st_mode)) {
        return pathError("open", filePath, S_ISDIR(cached.st_mode) ? EISDIR : EINVAL);
      }
      haveCached = true;
    }
  } else {
    haveCached = ::fstatat(dirFd, cachedName.c_str(), &cached, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISREG(cached.st_mode);
  }

  UniqueFd dst(
      ::openat(dirFd, tempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst.valid()) return pathError("open", tempPath, errno);
  // The lock marks the file as a live download's own until its descriptor is closed (the
  // clean-up of removeDeadDownloadTemps leaves it alone). When a clean-up took the new file in
  // the moment before the lock, its name is gone and nothing is left to remove.
  if (Err e = lockCreatedTemp(dirFd, tempPath, dst.get())) return e;
  Err err;
  if (haveCached && ::fchmod(dst.get(), cached.st_mode & 0777) != 0) {
    err = pathError("chmod", tempPath, errno);
  }
  if (!err && src.valid()) err = copyCachedBytes(src.get(), dst.get(), cached.st_size, filePath);
  if (err) {
    dst.reset();
    ::unlinkat(dirFd, tempName.c_str(), 0);
    return err;
  }
  *out = std::move(dst);
  return nullptr;
}

const std::string& nodeTag() {
  static const std::string tag = [] {
    char host[256] = {};
    std::string t;
    if (::gethostname(host, sizeof host - 1) == 0) {
      for (const char* p = host; *p != '\0' && *p != '.'; ++p) {
        const char ch = *p;
        const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                           (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
        t += plain ? ch : '_';
      }
    }
    return t.empty() ? std::string("node") : t;
  }();
  return tag;
}

std::string downloadTempName(const std::string& filePath, SysTime now) {
  return dirPart(filePath) + "/." + baseName(filePath) + "." + formatRFC3339UTC(now) + "." +
         nodeTag() + "." + std::to_string(::getpid()) + "." + std::to_string(++tempNameCounter);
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

ByteRange wholeIfObjectIsNewer(const config& c, const ByteRange& asked, SysTime objectLastModified,
                               const char* who) {
  // Both sides are stamp times, so the text order is the time order.
  std::string objTime = stampTimeText(objectLastModified);
  if (objTime > c.ifModifiedSinceStr) {
    Debuglog(c.elogInfo.get(), "%v: object (%v) is newer than file (%v) -> download entire file.",
             who, objTime, c.ifModifiedSinceStr);
    return {};
  }
  Debuglog(c.elogInfo.get(),
           "%v: object (%v) is not newer than file (%v) -> continue with range download.", who,
           objTime, c.ifModifiedSinceStr);
  return asked;
}

}  // namespace bf
