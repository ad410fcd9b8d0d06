#include "src/ops/common/download_temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "src/errors/system_errors.h"
#include "src/fsside/helper_commands.h"
#include "src/ops/common/cache_files.h"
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

// A dead download's file at `name` of directory dir: a regular file of one link, owned by this
// user, whose lock was taken at once, and still at that name while the lock is held. Opened
// read-write when it can be (to be reused), else read-only (to be removed). Not valid when the
// name is none of that (a live download's file, a link, someone else's file).
UniqueFd openIfDead(int dir, const char* name) {
  // O_NONBLOCK: something other than a file planted at the name (a FIFO) cannot stall the open.
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(::openat(dir, name, O_RDWR | flags));
  if (!fd.valid() && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    fd.reset(::openat(dir, name, O_RDONLY | flags));
  }
  if (!fd.valid()) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != ::geteuid()) {
    return UniqueFd();
  }
  // A live download holds this lock for the whole life of its temporary file.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();
  struct stat now {};
  if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, st)) {
    return UniqueFd();
  }
  return fd;
}

// The record of the file fd, when it has one that parses and fd is writable.
bool recordOf(int fd, PartialRecord* out) {
  if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) return false;
  char buf[1024];
  const ssize_t n = ::fgetxattr(fd, kPartialRecordAttr, buf, sizeof buf);
  struct stat st {};
  // The bytes the record names are still there (nothing cut the file since).
  return n > 0 && parsePartialRecord(std::string_view(buf, static_cast<size_t>(n)), out) &&
         ::fstat(fd, &st) == 0 && st.st_size >= out->done;
}

// Removes the dead download's file `name` (held locked by the caller). True when removed.
bool removeLocked(int dir, const std::string& name, const ErrorLogInfo* log,
                  const std::string& dirText) {
  if (::unlinkat(dir, name.c_str(), 0) != 0) {
    Errorlog(log, "could not remove the temporary file %v of a dead download: %v", name,
             PathError("remove", dirText + "/" + name, errno).text());
    return false;
  }
  Debuglog(log, "removed the temporary file %v of a dead download", dirText + "/" + name);
  return true;
}

// The lines of a record: the form's first line, then etag, size, Last-Modified and done.
constexpr std::string_view kRecordHead = "blobferry partial 1";

bool parseCount(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

bool hashFileRange(int fd, int64_t off, int64_t n, Md5* md5) {
  std::vector<char> buf(static_cast<size_t>(std::clamp<int64_t>(n, 1, 1 << 20)));
  while (n > 0) {
    const ssize_t got = ::pread(
        fd, buf.data(), static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size()))),
        static_cast<off_t>(off));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    md5->update(buf.data(), static_cast<size_t>(got));
    off += got;
    n -= got;
  }
  return true;
}

bool md5OfFile(int dirFd, const std::string& path, Md5Digest* out) {
  UniqueFd fd(::openat(dirFd, nameInDir(dirFd, path).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return false;
  Md5 md5;
  if (!hashFileRange(fd.get(), 0, static_cast<int64_t>(st.st_size), &md5)) return false;
  *out = md5.finish();
  return true;
}

bool isDownloadTempNameOf(std::string_view entry, std::string_view base) {
  if (base.empty() || base == "." || base == "..") return false;
  std::string_view s = entry;
  return take(&s, ".") && take(&s, base) && take(&s, ".") && takeTime(&s) && take(&s, ".") &&
         take(&s, nodeTag()) && take(&s, ".") && takeDigits(&s) && take(&s, ".") &&
         takeDigits(&s) && s.empty();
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

int removeDeadDownloadTemps(int dirFd, const std::string& filePath, const ErrorLogInfo* log,
                            ResumableTemp* keep) {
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
    UniqueFd fd = openIfDead(scanFd.get(), e->d_name);
    if (!fd.valid()) continue;
    PartialRecord rec;
    if (keep != nullptr && recordOf(fd.get(), &rec) &&
        (!keep->fd.valid() || rec.done > keep->record.done)) {
      // The better one is kept; the one it replaces goes.
      if (keep->fd.valid() && removeLocked(scanFd.get(), keep->name, log, dirText)) ++removed;
      keep->fd = std::move(fd);
      keep->name = e->d_name;
      keep->record = rec;
      continue;
    }
    if (removeLocked(scanFd.get(), e->d_name, log, dirText)) ++removed;
  }
  ::closedir(d);
  return removed;
}

Err adoptResumableTemp(int dirFd, const std::string& filePath, ResumableTemp* keep,
                       const std::string& newName) {
  UniqueFd dir = openScanDirectory(dirFd, filePath);
  if (!dir.valid()) {
    Err e = pathError("open", dirPart(filePath), errno);
    keep->fd.reset();
    return e;
  }
  const std::string to = baseName(newName);
  if (::renameat2(dir.get(), keep->name.c_str(), dir.get(), to.c_str(), RENAME_NOREPLACE) != 0) {
    Err e = pathError("rename", newName, errno);
    dropResumableTemp(dirFd, filePath, keep);
    return e;
  }
  keep->name = to;
  struct stat mine {};
  struct stat now {};
  if (::fstat(keep->fd.get(), &mine) != 0 ||
      ::fstatat(dir.get(), to.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(mine, now)) {
    keep->fd.reset();
    return pathError("rename", newName, EEXIST);
  }
  return nullptr;
}

void dropResumableTemp(int dirFd, const std::string& filePath, ResumableTemp* keep) {
  if (!keep->fd.valid()) return;
  UniqueFd dir = openScanDirectory(dirFd, filePath);
  struct stat mine {};
  struct stat now {};
  if (dir.valid() && ::fstat(keep->fd.get(), &mine) == 0 &&
      ::fstatat(dir.get(), keep->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFile(mine, now)) {
    ::unlinkat(dir.get(), keep->name.c_str(), 0);
  }
  keep->fd.reset();
}

std::string formatPartialRecord(const PartialRecord& r) {
  return std::string(kRecordHead) + "\n" + r.etag + "\n" + std::to_string(r.size) + "\n" +
         r.lastModified + "\n" + std::to_string(r.done) + "\n";
}

bool parsePartialRecord(std::string_view text, PartialRecord* out) {
  std::string_view lines[5];
  for (std::string_view& line : lines) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return false;
    line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
  }
  if (!text.empty() || lines[0] != kRecordHead || lines[1].empty()) return false;
  PartialRecord r;
  r.etag = std::string(lines[1]);
  r.lastModified = std::string(lines[3]);
  if (!parseCount(lines[2], &r.size) || !parseCount(lines[4], &r.done) || r.done > r.size) {
    return false;
  }
  *out = std::move(r);
  return true;
}

PartialProgress::PartialProgress(int fd, int64_t blockSize, int64_t start)
    : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)),
      blockSize_(blockSize > 0 ? blockSize : 1),
      start_(start),
      prefix_(start),
      recorded_(start) {
  if (!fd_.valid()) off_ = true;
}

void PartialProgress::setVersion(const std::string& etag, int64_t size,
                                 const std::string& lastModified) {
  std::lock_guard flush(flushMu_);
  std::lock_guard lk(mu_);
  if (versionSet_) {
    // The transfer starts again (another version, or bytes that failed a check): what was
    // counted is not known to be this try's, and the record goes before its first byte.
    versionSet_ = false;
    prefix_ = start_;
    recorded_ = start_;
    beyond_.clear();
    if (!off_ && ::fremovexattr(fd_.get(), kPartialRecordAttr) != 0 && errno != ENODATA) {
      off_ = true;
      return;
    }
  }
  // A version whose texts cannot stand in a record is not recorded.
  if (etag.empty() || size < 0 || etag.find('\n') != std::string::npos ||
      lastModified.find('\n') != std::string::npos) {
    off_ = true;
    return;
  }
  rec_.etag = etag;
  rec_.size = size;
  rec_.lastModified = lastModified;
  versionSet_ = true;
}

void PartialProgress::written(int64_t off, int64_t n) {
  if (n <= 0) return;
  int64_t prefix;
  {
    std::lock_guard lk(mu_);
    if (off_ || !versionSet_) return;
    if (off > prefix_) {
      int64_t& end = beyond_[off];
      end = std::max(end, off + n);
      return;
    }
    prefix_ = std::max(prefix_, off + n);
    // Runs written ahead join the prefix once it reaches them.
    for (auto it = beyond_.begin(); it != beyond_.end() && it->first <= prefix_;) {
      prefix_ = std::max(prefix_, it->second);
      it = beyond_.erase(it);
    }
    if (prefix_ / blockSize_ == recorded_ / blockSize_ && prefix_ != rec_.size) return;
    prefix = prefix_;
  }
  record(prefix);
}

void PartialProgress::record(int64_t prefix) {
  std::unique_lock flush(flushMu_, std::try_to_lock);
  if (!flush.owns_lock()) return;  // a flush runs; a later report records
  PartialRecord rec;
  {
    std::lock_guard lk(mu_);
    if (off_ || prefix <= recorded_) return;
    rec = rec_;
  }
  rec.done = prefix;
  // The bytes first, then the record that names them.
  if (::fdatasync(fd_.get()) != 0) return;
  const std::string text = formatPartialRecord(rec);
  const bool ok = ::fsetxattr(fd_.get(), kPartialRecordAttr, text.data(), text.size(), 0) == 0;
  std::lock_guard lk(mu_);
  if (ok) {
    recorded_ = std::max(recorded_, prefix);
  } else {
    off_ = true;  // no extended attributes here: downloads start from the first byte
  }
}

Err PartialProgress::finish(const std::string& path) {
  std::lock_guard flush(flushMu_);
  std::lock_guard lk(mu_);
  off_ = true;
  if (!fd_.valid()) return nullptr;
  if (::fremovexattr(fd_.get(), kPartialRecordAttr) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return pathError("removexattr", path, errno);
  }
  return nullptr;
}

}  // namespace bf
