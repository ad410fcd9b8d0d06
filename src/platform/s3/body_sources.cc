#include "src/platform/s3/body_sources.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/errors/system_errors.h"

namespace bf {

Err MemoryBody::ReadAt(char* buf, size_t n, int64_t off, size_t* got) {
  *got = 0;
  if (off < 0 || static_cast<size_t>(off) >= data_.size()) return nullptr;
  size_t k = std::min(n, data_.size() - static_cast<size_t>(off));
  std::memcpy(buf, data_.data() + off, k);
  *got = k;
  return nullptr;
}

Err FdBody::ReadAt(char* buf, size_t n, int64_t off, size_t* got) {
  for (;;) {
    ssize_t r = ::pread(fd_, buf, n, off);
    if (r >= 0) {
      *got = static_cast<size_t>(r);
      return nullptr;
    }
    if (errno != EINTR) return std::make_shared<PathError>("read", path_, errno);
  }
}

}  // namespace bf
