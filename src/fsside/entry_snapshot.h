// A cache entry as one request read it: kind, identity (device, inode), size, modification and
// change times, owner and mode, and a link's text, all taken from one descriptor of the entry
// (opened without following a final link), so that every value describes the same entry.
//
// Everything a write puts into an object (body, kind, mode, owner, times) comes from the
// snapshot, and before each commit and around each stamp the entry that the path names now is
// compared with it. The change time takes part for files and links: every write, rename,
// attribute or time change moves it, and nothing can set it back, so a file rewritten and given
// its old modification time again is still seen as changed.
//
// Plain values and system calls; safe from any thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "src/errors/error.h"

namespace bf {

// An entry that is no longer the one a request read: another entry at its path, or the same
// entry with other data. File-side: a request wraps it in a BrevError (exit status 134).
class FileChangedError : public Error {
 public:
  FileChangedError(std::string path, std::string what)
      : path_(std::move(path)), what_(std::move(what)) {}
  std::string text() const override { return "file " + path_ + " changed while read: " + what_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string what_;
};

enum class EntryKind { kFile, kLink, kDirectory, kOther };

struct EntrySnapshot {
  struct stat st {};
  EntryKind kind = EntryKind::kOther;
  std::string linkText;  // links only: the target as read from the entry's own descriptor

  bool isFile() const { return kind == EntryKind::kFile; }
  bool isLink() const { return kind == EntryKind::kLink; }
  bool isDirectory() const { return kind == EntryKind::kDirectory; }
};

// Reads the entry that `path` names (relative to dirFd as nameInDir gives it; AT_FDCWD for the
// path itself) from one descriptor opened with O_PATH|O_NOFOLLOW: its status and, for a link,
// its text. Returns the PathError of open, fstat or readlink.
Err readEntrySnapshot(const std::string& path, int dirFd, EntrySnapshot* out);

// The snapshot of an entry the caller holds open (fd; path only names it in errors): a file a
// download wrote, or an entry opened for reading. A link's text is read from fd as well.
Err snapshotOfDescriptor(int fd, const std::string& path, EntrySnapshot* out);

// The snapshot of a regular file from a status its writer read through its own descriptor.
EntrySnapshot snapshotOfFileStatus(const struct stat& st);

// What differs between `now` and the snapshot, "" when nothing does: identity and kind always;
// for files also size, modification and change time; for links owner, size and change time; for
// directories owner and mode (their times move with the entries they hold).
std::string entryDifference(const struct stat& now, const EntrySnapshot& s);

// Whether the entry that `path` names now (lstat in dirFd, never through a link) is still the
// snapshot's, with the same data. A FileChangedError naming the difference, also for a path that
// is gone; none when it is unchanged.
Err checkEntryUnchanged(const std::string& path, int dirFd, const EntrySnapshot& s);

// The same for an entry held open (fstat of fd): a file that was rewritten while it was read.
Err checkDescriptorUnchanged(int fd, const std::string& path, const EntrySnapshot& s);

// Whether `path` still names the snapshot's entry (identity and kind only), whatever happened to
// its data or attributes since: the check after a stamp, which itself moves the change time.
Err checkSameEntry(const std::string& path, int dirFd, const EntrySnapshot& s);

}  // namespace bf
