/*
 * Captures the status of a file system entry, and a link's text, through a single descriptor, and
 * later compares a fresh status with that capture. Reading by path opens a descriptor and hands it
 * to the descriptor reader, so both routes fill a snapshot the same way. The checks fetch a status
 * by path or by descriptor, have a helper name the first difference as text, and turn non-empty
 * text into a FileChangedError. No state is kept between calls; the caller holds the snapshot.
 */
#include "src/fsside/entry_snapshot.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "src/errors/system_errors.h"
#include "src/util/pathname.h"
#include "src/util/unique_fd.h"

namespace bf {
namespace {

EntryKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISLNK(mode)) return EntryKind::kLink;
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  return EntryKind::kOther;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A link's text read through its own descriptor (readlinkat with an empty name), read again with
// a larger buffer while it fills the buffer.
Err readLinkText(int fd, const std::string& path, int64_t sizeHint, std::string* text) {
  // The extra byte lets a link of the hinted length finish in one read: for a hint of 5 the buffer
  // is 6, and n = 5 is below it. A hint of 0 starts with 1 byte and grows by doubling.
  std::string target(static_cast<size_t>(std::max<int64_t>(sizeHint, 0)) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
    if (n < 0) return pathError("readlink", path, errno);
    // readlinkat cuts long text silently and adds no terminator, so a completely filled buffer may
    // hold a truncated target and only a shorter result proves the text complete.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      *text = std::move(target);
      return nullptr;
    }
    target.resize(target.size() * 2);
  }
}

std::string identityDifference(const struct stat& now, const EntrySnapshot& s) {
  // Inode numbers are unique only within one device, so both must match.
  if (now.st_ino != s.st.st_ino || now.st_dev != s.st.st_dev) return "another file";
  if (kindOf(now.st_mode) != s.kind) return "another kind of file";
  return "";
}

// The status of what path names now (in dirFd, never through a link); a path that is gone is a
// change of the entry.
Err statAtPath(const std::string& path, int dirFd, struct stat* now) {
  if (::fstatat(dirFd, nameInDir(dirFd, path).c_str(), now, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::make_shared<FileChangedError>(path, "the path is gone");
  }
  return nullptr;
}

}  // namespace

Err snapshotOfDescriptor(int fd, const std::string& path, EntrySnapshot* out) {
  EntrySnapshot s;
  // Work goes into a local snapshot, so a failed fstat or link read leaves *out untouched.
  if (::fstat(fd, &s.st) != 0) return pathError("fstat", path, errno);
  s.kind = kindOf(s.st.st_mode);
  if (s.isLink()) {
    if (Err e = readLinkText(fd, path, s.st.st_size, &s.linkText)) return e;
  }
  *out = std::move(s);
  return nullptr;
}

// Leaves linkText empty, since a status carries no link target.
EntrySnapshot snapshotOfFileStatus(const struct stat& st) {
  EntrySnapshot s;
  s.st = st;
  s.kind = kindOf(st.st_mode);
  return s;
}

// O_PATH with O_NOFOLLOW yields a descriptor of a link itself and needs no read permission on the
// entry.
Err readEntrySnapshot(const std::string& path, int dirFd, EntrySnapshot* out) {
  // Reported as the status read it stands for: what fails here is what lstat would refuse.
  UniqueFd fd(::openat(dirFd, nameInDir(dirFd, path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return pathError("lstat", path, errno);
  return snapshotOfDescriptor(fd.get(), path, out);
}

std::string entryDifference(const struct stat& now, const EntrySnapshot& s) {
  if (std::string id = identityDifference(now, s); !id.empty()) return id;
  switch (s.kind) {
    case EntryKind::kFile:
    case EntryKind::kLink:
      if (now.st_size != s.st.st_size) {
        return "size " + std::to_string(now.st_size) + ", was " + std::to_string(s.st.st_size);
      }
      if (!sameTime(now.st_mtim, s.st.st_mtim)) return "modification time changed";
      if (!sameTime(now.st_ctim, s.st.st_ctim)) return "change time moved";
      if (s.isLink() && (now.st_uid != s.st.st_uid || now.st_gid != s.st.st_gid)) {
        return "owner changed";
      }
      return "";
    case EntryKind::kDirectory:
      if (now.st_uid != s.st.st_uid || now.st_gid != s.st.st_gid) return "owner changed";
      if (now.st_mode != s.st.st_mode) return "mode changed";
      return "";
    case EntryKind::kOther:
      // Here identity and kind, compared above, are all that counts.
      return "";
  }
  return "";
}

Err checkEntryUnchanged(const std::string& path, int dirFd, const EntrySnapshot& s) {
  struct stat now {};
  if (Err e = statAtPath(path, dirFd, &now)) return e;
  std::string what = entryDifference(now, s);
  if (what.empty()) return nullptr;
  return std::make_shared<FileChangedError>(path, "the path now names " + what);
}

Err checkDescriptorUnchanged(int fd, const std::string& path, const EntrySnapshot& s) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return pathError("fstat", path, errno);
  std::string what = entryDifference(now, s);
  if (what.empty()) return nullptr;
  return std::make_shared<FileChangedError>(path, what);
}

Err checkSameEntry(const std::string& path, int dirFd, const EntrySnapshot& s) {
  struct stat now {};
  if (Err e = statAtPath(path, dirFd, &now)) return e;
  std::string what = identityDifference(now, s);
  // Size is compared only once identity matches, so it cannot overwrite that message; a file grown
  // from 10 to 12 bytes gives "size 12, was 10".
  if (what.empty() && s.isFile() && now.st_size != s.st.st_size) {
    what = "size " + std::to_string(now.st_size) + ", was " + std::to_string(s.st.st_size);
  }
  if (what.empty()) return nullptr;
  return std::make_shared<FileChangedError>(path, "the path now names " + what);
}

}  // namespace bf
