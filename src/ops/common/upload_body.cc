#include "src/ops/common/upload_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "src/errors/system_errors.h"
#include "src/fsside/metadata_schema.h"
#include "src/log/errorlog.h"

namespace bf {

Err CheckedFileBody::checkSize() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return pathError("fstat", path_, errno);
  if (st.st_size != size_) {
    return std::make_shared<FileChangedError>(
        path_, "size " + std::to_string(st.st_size) + ", expected " + std::to_string(size_));
  }
  return nullptr;
}

Err CheckedFileBody::ReadAt(char* buf, size_t n, int64_t off, size_t* got) {
  *got = 0;
  if (off < 0 || off >= size_) return nullptr;
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - off));
  size_t done = 0;
  while (done < want) {
    ssize_t r = ::pread(fd_, buf + done, want - done, off + static_cast<int64_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path_, errno);
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  // One status call per read: a file that grew or shrank since the upload was planned is caught
  // at the first read after the change, before the rest of its bytes go out.
  if (Err e = checkSize()) return e;
  if (done < want) {
    return std::make_shared<FileChangedError>(
        path_, "read ended at byte " + std::to_string(off + static_cast<int64_t>(done)) + " of " +
                   std::to_string(size_));
  }
  *got = done;
  return nullptr;
}

std::string linkOrDirBody(const EntrySnapshot& entry) {
  return entry.isLink() ? entry.linkText : std::string(meta::kDirectoryBody);
}

Err openUploadFile(const std::string& path, const EntrySnapshot& entry, UniqueFd* fd) {
  // Reading for an upload is no access: without O_NOATIME the first read would move the access
  // time that the metadata carry, so that a rerun of an interrupted upload could never take up
  // what it left (its metadata would differ). Only the owner (or CAP_FOWNER) may ask for it.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd opened(::open(path.c_str(), kFlags | O_NOATIME));
  if (!opened && errno == EPERM) opened = UniqueFd(::open(path.c_str(), kFlags));
  if (!opened) return pathError("open", path, errno);
  if (Err e = checkDescriptorUnchanged(opened.get(), path, entry)) return e;
  *fd = std::move(opened);
  return nullptr;
}

void releaseUploadFile(const config& c, UniqueFd fd) {
  if (c.cfile) {
    c.cfile->file = std::move(fd);
    c.cfile->path = c.filePath;
    return;
  }
  if (fd.close() != 0) {
    Errorlog(c.elogInfo.get(), "ignoring error on closing file: %v",
             PathError("close", c.filePath, errno).text());
  }
}

}  // namespace bf
