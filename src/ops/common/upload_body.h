// The body of a file upload: an open file read with pread, checked so that what is sent is
// exactly what the file held while it was read. The file must keep the size it had when the
// upload was planned: a read that comes back short inside that size, or a file whose size has
// changed at any read, fails the request instead of storing a mix of old and new bytes.
//
// Concurrent ReadAt calls are allowed (the uploader sends several parts at once). The body does
// not own the descriptor, which must stay open while the body is in use.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "src/errors/error.h"
#include "src/platform/object_types.h"
#include "src/request/config.h"
#include "src/util/unique_fd.h"

namespace bf {

// A file that changed while it was being uploaded. File-side: an upload wraps it in a BrevError
// (exit status 134).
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

class CheckedFileBody : public BodySource {
 public:
  // size: the bytes the upload sends, as planned from the file's status.
  CheckedFileBody(int fd, std::string path, int64_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}
  Err ReadAt(char* buf, size_t n, int64_t off, size_t* got) override;

 private:
  Err checkSize() const;

  int fd_;
  std::string path_;
  int64_t size_;
};

// The body text of a symbolic link or directory object: the link's target (read again until it
// fits, in case the link grew since `st` was read) or the directory body. The link is read
// through a descriptor of the entry, which must still be the link `st` describes (else a
// FileChangedError); a failed open or readlink is returned as the plain PathError.
Err linkOrDirBody(const std::string& path, const struct stat& st, std::string* text);

// Opens a regular file for an upload (never through a final link: O_NOFOLLOW; O_NONBLOCK so
// that a named pipe cannot stall the request) and checks that it is the file whose status `st`
// planned the upload. The PathError of open, or the FileChangedError, is returned as it is.
Err openUploadFile(const std::string& path, const struct stat& st, UniqueFd* fd);

// Gives an upload's opened file to the request's slot (server mode: the request server closes
// it after the answer line), else closes it; a failing close is only logged.
void releaseUploadFile(const config& c, UniqueFd fd);

// Compares the file's status now (fstat of fd) with `before`: same inode, size and modification
// time. Returns a FileChangedError naming what differs, a PathError when fstat fails, or none.
// Size and modification time are compared for regular files only.
Err checkFileUnchanged(int fd, const std::string& path, const struct stat& before);

// The same comparison for what `path` itself names now (lstat, never through a link): the check
// before a stamp, which the helper gives by path, so that a file renamed over the path during
// the upload is never stamped with the ETag of bytes it does not hold. A path that is gone is a
// change too.
Err checkPathUnchanged(const std::string& path, const struct stat& before);

}  // namespace bf
