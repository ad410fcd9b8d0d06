#include "tools/nodeforge/entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace standin {
namespace {

// mkdir -p: creates every missing directory of path.
Status makeDirs(const std::string& path) {
  if (path.empty() || path == "." || path == "/") return okStatus();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return okStatus();
    return sysFail("mkdir " + path, ENOTDIR);
  }
  // Cuts at the last slash and skips doubled ones, so "a//b" recurses into "a"; parents thus exist
  // before the mkdir below.
  size_t slash = path.find_last_of('/', path.size() - 1);
  while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') --slash;
  if (slash != std::string::npos && slash > 0) {
    if (Status r = makeDirs(path.substr(0, slash)); !r.ok()) return r;
  }
  // EEXIST is accepted because a concurrent run may create the directory after the stat above.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return sysFail("mkdir " + path, errno);
  return okStatus();
}

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status setMtime(const std::string& path, const EntryRequest& r) {
  if (!r.hasTime) return okStatus();
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  // Leaves the access time alone; only the modification time is set.
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = static_cast<time_t>(r.mtimeSec);
  ts[1].tv_nsec = static_cast<long>(r.mtimeNsec);
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    return sysFail("utimensat " + path, errno);
  }
  return okStatus();
}

// An absent or unreadable attribute counts as a mismatch, so an entry is never reported as cached
// on a failed read.
bool attrEquals(const std::string& path, const char* name, const std::string& want) {
  std::optional<std::string> v;
  return getAttr(path, name, &v).ok() && v && *v == want;
}

}  // namespace

Status makeFileEntry(const EntryRequest& r, bool* cached) {
  *cached = false;
  if (r.size < 0) return fail(kBadArgs, "negative size");
  if (Status s = makeDirs(parentOf(r.path)); !s.ok()) return s;
  struct stat st {};
  bool regular = false;
  if (::lstat(r.path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return sysFail("file entry " + r.path, EISDIR);
    regular = S_ISREG(st.st_mode);
    if (!regular && ::unlink(r.path.c_str()) != 0) return sysFail("unlink " + r.path, errno);
  }
  std::optional<std::string> recorded;
  if (regular) {
    if (Status s = getAttr(r.path, kEtagAttr, &recorded); !s.ok()) return s;
  }
  const bool sameEtag = recorded && *recorded == r.etag;
  if (!r.linkPlaceholder && sameEtag && attrEquals(r.path, kCompleteAttr, r.etag) &&
      st.st_size == r.size) {
    *cached = true;
    return okStatus();
  }
  int fd = ::open(r.path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return sysFail("open " + r.path, errno);
  // Data recorded for another ETag is stale: drop it, so the entry is all holes until it is
  // filled. A file without a recorded ETag keeps its bytes: they may have just been downloaded
  // by a request that does not stamp.
  const bool stale = recorded && *recorded != r.etag;
  // Shrinking 8192 old bytes straight to 4096 would keep the first 4096; passing through 0 makes
  // the whole new size read as zeros.
  int rc = stale ? ::ftruncate(fd, 0) : 0;
  if (rc == 0) rc = ::ftruncate(fd, static_cast<off_t>(r.size));
  // Saved first because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return sysFail("ftruncate " + r.path, err);
  // Resizing may have cut data or added holes, so the entry stays incomplete until stampEntry
  // runs. The time is set last because truncation changes it.
  if (Status s = removeAttr(r.path, kCompleteAttr); !s.ok()) return s;
  if (Status s = setAttr(r.path, kEtagAttr, r.etag); !s.ok()) return s;
  return setMtime(r.path, r);
}

Status makeDirEntry(const EntryRequest& r, bool* cached) {
  *cached = false;
  struct stat st {};
  // Taken before makeDirs, after which the directory would exist in either case and a new one
  // could not be told apart.
  const bool existed = ::lstat(r.path.c_str(), &st) == 0;
  if (existed && !S_ISDIR(st.st_mode)) return sysFail("directory entry " + r.path, EEXIST);
  if (Status s = makeDirs(r.path); !s.ok()) return s;
  if (r.etag.empty() && !r.hasTime) return okStatus();
  *cached = existed && attrEquals(r.path, kEtagAttr, r.etag);
  if (Status s = setAttr(r.path, kEtagAttr, r.etag); !s.ok()) return s;
  return setMtime(r.path, r);
}

Status makeSymlink(const std::string& path, const std::string& target) {
  if (Status s = makeDirs(parentOf(path)); !s.ok()) return s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return sysFail("symbolic link " + path, EISDIR);
    // symlink does not replace an existing name, so the old file or link has to go first.
    if (::unlink(path.c_str()) != 0) return sysFail("unlink " + path, errno);
  }
  if (::symlink(target.c_str(), path.c_str()) != 0) return sysFail("symlink " + path, errno);
  return okStatus();
}

// Whether a regular file holds data in every byte: a stamp after a ranged download names the
// object's version, but the rest of the file may still be holes that no download filled.
Status holdsNoHoles(const std::string& path, const struct stat& st, bool* whole) {
  *whole = true;
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return okStatus();
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sysFail("open " + path, errno);
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  const int err = errno;
  ::close(fd);
  if (hole < 0) return sysFail("seek " + path, err);
  *whole = hole >= st.st_size;
  return okStatus();
}

Status stampEntry(const EntryRequest& r) {
  struct stat st {};
  if (::lstat(r.path.c_str(), &st) != 0) return sysFail("stamp " + r.path, errno);
  bool whole = false;
  if (Status s = holdsNoHoles(r.path, st, &whole); !s.ok()) return s;
  if (Status s = setAttr(r.path, kEtagAttr, r.etag); !s.ok()) return s;
  // Complete only when no hole is left: "-C" must never answer "already cached" for bytes that
  // were never fetched.
  Status s = whole ? setAttr(r.path, kCompleteAttr, r.etag) : removeAttr(r.path, kCompleteAttr);
  if (!s.ok()) return s;
  return setMtime(r.path, r);
}

}  // namespace standin
