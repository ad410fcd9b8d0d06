// The body of a file upload: an open file read with pread, checked so that what is sent is
// exactly what the file held while it was read. The file must keep the size it had when the
// upload was planned: a read that comes back short inside that size, or a file whose size has
// changed at any read, fails the request instead of storing a mix of old and new bytes.
//
// Concurrent ReadAt calls are allowed (the uploader sends several parts at once). The body does
// not own the descriptor, which must stay open while the body is in use.
#pragma once

#include <cstdint>
#include <string>

#include "src/errors/error.h"
#include "src/fsside/entry_snapshot.h"
#include "src/platform/object_types.h"
#include "src/request/config.h"
#include "src/util/unique_fd.h"

namespace bf {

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

// The body text of a symbolic link or directory object: the link's target as the snapshot read
// it from the link's own descriptor, or the directory body.
std::string linkOrDirBody(const EntrySnapshot& entry);

// Opens a regular file for an upload (never through a final link: O_NOFOLLOW; O_NONBLOCK so
// that a named pipe cannot stall the request; O_NOATIME where allowed, so that the upload leaves
// the access time it sends as it was) and checks that it is the snapshot's file,
// unchanged. The PathError of open, or the FileChangedError, is returned as it is.
Err openUploadFile(const std::string& path, const EntrySnapshot& entry, UniqueFd* fd);

// Gives an upload's opened file to the request's slot (server mode: the request server closes
// it after the answer line), else closes it; a failing close is only logged.
void releaseUploadFile(const config& c, UniqueFd fd);

}  // namespace bf
