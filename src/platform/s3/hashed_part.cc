#include "src/platform/s3/hashed_part.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace bf {
namespace {

// Fills buf with n bytes of source from byte off on.
Err readFully(BodySource* source, char* buf, size_t n, int64_t off) {
  size_t done = 0;
  while (done < n) {
    size_t got = 0;
    if (Err e = source->ReadAt(buf + done, n - done, off + static_cast<int64_t>(done), &got)) {
      return e;
    }
    if (got == 0) return newError("body ended " + std::to_string(n - done) + " bytes early");
    done += got;
  }
  return nullptr;
}

}  // namespace

size_t partBufferSize(int64_t partSize) {
  return static_cast<size_t>(std::clamp<int64_t>(partSize, 0, kPartBufferLimit));
}

Err HashedPart::Held::ReadAt(char* buf, size_t n, int64_t off, size_t* got) {
  *got = 0;
  if (off < 0 || static_cast<size_t>(off) >= size) return nullptr;
  *got = std::min(n, size - static_cast<size_t>(off));
  std::memcpy(buf, data + off, *got);
  return nullptr;
}

Err HashedPart::reserve() {
  if (buf_ || capacity_ == 0) return nullptr;
  buf_.reset(new (std::nothrow) char[capacity_]);
  if (!buf_) {
    return newError("no memory for an upload buffer of " + std::to_string(capacity_) + " bytes");
  }
  return nullptr;
}

Err HashedPart::load(BodySource* source, int64_t offset, int64_t length) {
  source_ = source;
  offset_ = offset;
  held_.size = 0;
  buffered_ = length <= static_cast<int64_t>(capacity_);
  if (length > 0) {
    if (capacity_ == 0) return newError("an upload buffer of 0 bytes");
    if (Err e = reserve()) return e;
  }
  held_.data = buf_.get();
  Md5 md5;
  for (int64_t done = 0; done < length;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(length - done, capacity_));
    if (Err e = readFully(source, buf_.get(), n, offset + done)) return e;
    md5.update(buf_.get(), n);
    done += static_cast<int64_t>(n);
  }
  if (buffered_) held_.size = static_cast<size_t>(length);
  md5_ = md5.finish();
  return nullptr;
}

}  // namespace bf
