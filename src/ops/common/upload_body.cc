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

Err linkOrDirBody(const std::string& path, const struct stat& st, std::string* text) {
  if (!S_ISLNK(st.st_mode)) {
    *text = meta::kDirectoryBody;
    return nullptr;
  }
  // The link is read through a descriptor of the entry itself, checked to be the link whose
  // status planned the upload, so that the text and the metadata describe one object.
  UniqueFd link(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!link.valid()) return pathError("open", path, errno);
  struct stat now {};
  if (::fstat(link.get(), &now) != 0) return pathError("fstat", path, errno);
  if (!S_ISLNK(now.st_mode) || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
    return std::make_shared<FileChangedError>(path, "the path now names another file");
  }
  std::string target(static_cast<size_t>(now.st_size) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(link.get(), "", target.data(), target.size());
    if (n < 0) return pathError("readlink", path, errno);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);  // the link grew since its status was read
  }
  *text = std::move(target);
  return nullptr;
}

Err openUploadFile(const std::string& path, const struct stat& st, UniqueFd* fd) {
  UniqueFd opened(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!opened) return pathError("open", path, errno);
  if (Err e = checkFileUnchanged(opened.get(), path, st)) return e;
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

namespace {

// What differs between two statuses of the uploaded file, or "" when nothing does. Size and
// modification time count for regular files only: a link's or directory's body is not its size,
// and a directory's time moves with its entries.
std::string statusChange(const struct stat& now, const struct stat& before) {
  if (now.st_ino != before.st_ino || now.st_dev != before.st_dev) return "another file";
  if (!S_ISREG(before.st_mode)) return "";
  if (now.st_size != before.st_size) {
    return "size " + std::to_string(now.st_size) + ", was " + std::to_string(before.st_size);
  }
  if (now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return "modification time changed";
  }
  return "";
}

}  // namespace

Err checkFileUnchanged(int fd, const std::string& path, const struct stat& before) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return pathError("fstat", path, errno);
  std::string what = statusChange(now, before);
  if (what.empty()) return nullptr;
  return std::make_shared<FileChangedError>(path, what);
}

Err checkPathUnchanged(const std::string& path, const struct stat& before) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) {
    return std::make_shared<FileChangedError>(path, "the path is gone");
  }
  std::string what = statusChange(now, before);
  if (what.empty()) return nullptr;
  return std::make_shared<FileChangedError>(path, "the path now names " + what);
}

}  // namespace bf
