#include "src/fsside/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace bf {
namespace {

// Set once the kernel answered ENOSYS, so that later opens go straight to the walk.
std::atomic<bool> noOpenat2{false};

int openRetrying(int dirFd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirFd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool isCanonicalRelPath(std::string_view rel) {
  if (rel.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t end = rel.find('/', start);
    std::string_view elem = rel.substr(start, end == std::string_view::npos ? end : end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

int openBeneathByWalk(int dirFd, std::string_view rel, int flags, mode_t mode) {
  if (!isCanonicalRelPath(rel)) {
    errno = EINVAL;
    return -1;
  }
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (rel.empty()) return openRetrying(dirFd, ".", flags, mode);
  int cur = dirFd;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    const std::string elem(
        rel.substr(start, slash == std::string_view::npos ? slash : slash - start));
    const bool last = slash == std::string_view::npos;
    int next =
        last ? openRetrying(cur, elem.c_str(), flags, mode)
             : openRetrying(cur, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    int err = errno;
    // O_DIRECTORY with O_NOFOLLOW answers ENOTDIR for a link; say what openat2 says.
    struct stat st {};
    if (next < 0 && err == ENOTDIR && ::fstatat(cur, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      err = ELOOP;
    }
    if (cur != dirFd) ::close(cur);
    if (next < 0 || last) {
      errno = err;
      return next;
    }
    cur = next;
    start = slash + 1;
  }
}

int openBeneath(int dirFd, std::string_view rel, int flags, mode_t mode) {
  if (!isCanonicalRelPath(rel)) {
    errno = EINVAL;
    return -1;
  }
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    // openat2 refuses a mode without a flag that creates.
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    how.mode = creates ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const std::string path = rel.empty() ? std::string(".") : std::string(rel);
    // EAGAIN: a rename elsewhere raced the lookup; a few new tries, then the error stands.
    long fd;
    int again = 0;
    do {
      fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++again < 8)));
    if (fd >= 0) return static_cast<int>(fd);
    // ENOTDIR also stands for a link met with O_DIRECTORY; the walk tells which it was, and is
    // as safe as openat2.
    if (errno != ENOSYS && errno != ENOTDIR) return -1;
    if (errno == ENOSYS) noOpenat2.store(true, std::memory_order_relaxed);
  }
  return openBeneathByWalk(dirFd, rel, flags, mode);
}

}  // namespace bf
