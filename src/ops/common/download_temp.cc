#include "src/ops/common/download_temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/errors/system_errors.h"
#include "src/fsside/helper_commands.h"
#include "src/util/pathname.h"
#include "src/util/unique_fd.h"

namespace bf {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes one or more decimal digits at the front of s.
bool takeDigits(std::string_view* s) {
  size_t n = 0;
  while (n < s->size() && isDigit((*s)[n])) ++n;
  if (n == 0 || n > 20) return false;
  s->remove_prefix(n);
  return true;
}

// Consumes the fixed text t at the front of s.
bool take(std::string_view* s, std::string_view t) {
  if (!s->starts_with(t)) return false;
  s->remove_prefix(t.size());
  return true;
}

// "YYYY-MM-DDTHH:MM:SSZ": digits where the form has them, the separators where it has them.
bool takeTime(std::string_view* s) {
  static constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
  if (s->size() < kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i) {
    const char c = (*s)[i];
    if (kForm[i] == 'd' ? !isDigit(c) : c != kForm[i]) return false;
  }
  s->remove_prefix(kForm.size());
  return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The directory to scan, opened for reading: dirFd itself (duplicated, as the listing takes the
// descriptor it reads), or the path's directory part.
UniqueFd openScanDirectory(int dirFd, const std::string& filePath) {
  if (dirFd == AT_FDCWD) {
    return UniqueFd(::open(dirPart(filePath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return UniqueFd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Removes the leftover `name` of directory dir when it is a dead download's: a regular file of
// one link, owned by this user, whose lock can be taken at once, and still at that name while
// the lock is held. Returns true when removed.
bool removeIfDead(int dir, const char* name, const ErrorLogInfo* log, const std::string& dirText) {
  // O_NONBLOCK: something other than a file planted at the name (a FIFO) cannot stall the open.
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != ::geteuid()) {
    return false;
  }
  // A live download holds this lock for the whole life of its temporary file.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct stat now {};
  if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, st)) return false;
  if (::unlinkat(dir, name, 0) != 0) {
    Errorlog(log, "could not remove the temporary file %v of a dead download: %v", name,
             PathError("remove", dirText + "/" + name, errno).text());
    return false;
  }
  Debuglog(log, "removed the temporary file %v of a dead download", dirText + "/" + name);
  return true;
}

}  // namespace

bool isDownloadTempNameOf(std::string_view entry, std::string_view base) {
  if (base.empty() || base == "." || base == "..") return false;
  std::string_view s = entry;
  return take(&s, ".") && take(&s, base) && take(&s, ".") && takeTime(&s) && take(&s, ".") &&
         takeDigits(&s) && take(&s, ".") && takeDigits(&s) && s.empty();
}

// The lock of lockCreatedTemp, and the check that the name still names fd's file.
static Err lockAndCheck(int dirFd, const std::string& name, int fd) {
  const std::string n = nameInDir(dirFd, name);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return pathError("lock", name, errno);
  struct stat mine {};
  struct stat now {};
  if (::fstat(fd, &mine) != 0) return pathError("stat", name, errno);
  if (::fstatat(dirFd, n.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return pathError("stat", name, errno);
  }
  if (!sameFile(mine, now)) return pathError("lock", name, EEXIST);
  return nullptr;
}

Err lockCreatedTemp(int dirFd, const std::string& name, int fd) {
  Err e = lockAndCheck(dirFd, name, fd);
  if (!e) return nullptr;
  // Nothing of this request's making stays behind: the name goes when it is still the file's.
  struct stat mine {};
  struct stat now {};
  const std::string n = nameInDir(dirFd, name);
  if (::fstat(fd, &mine) == 0 && ::fstatat(dirFd, n.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFile(mine, now)) {
    ::unlinkat(dirFd, n.c_str(), 0);
  }
  return e;
}

int removeDeadDownloadTemps(int dirFd, const std::string& filePath, const ErrorLogInfo* log) {
  const std::string base = baseName(filePath);
  const std::string dirText = dirPart(filePath);
  UniqueFd scanFd = openScanDirectory(dirFd, filePath);
  if (!scanFd.valid()) {
    Errorlog(log, "could not look for temporary files of dead downloads in %v: %v", dirText,
             PathError("open", dirText, errno).text());
    return 0;
  }
  // The listing owns a descriptor of its own; scanFd stays for the *at calls.
  UniqueFd listFd(::fcntl(scanFd.get(), F_DUPFD_CLOEXEC, 0));
  DIR* d = listFd.valid() ? ::fdopendir(listFd.get()) : nullptr;
  if (d == nullptr) {
    Errorlog(log, "could not look for temporary files of dead downloads in %v: %v", dirText,
             PathError("open", dirText, errno).text());
    return 0;
  }
  listFd.release();  // closedir closes it
  int removed = 0;
  int64_t seen = 0;
  while (const dirent* e = ::readdir(d)) {
    if (++seen > kMaxTempScanEntries) {
      Debuglog(log, "looked at the first %v entries of %v for temporary files only",
               kMaxTempScanEntries, dirText);
      break;
    }
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (!isDownloadTempNameOf(e->d_name, base)) continue;
    if (removeIfDead(scanFd.get(), e->d_name, log, dirText)) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace bf
