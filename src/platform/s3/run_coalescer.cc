#include "src/platform/s3/run_coalescer.h"

#include <cstring>

namespace bf {

RunCoalescer::RunCoalescer(PositionedWriter* w, int64_t start, char* buf, size_t capacity)
    : w_(w),
      start_(start),
      buf_(capacity > 0 ? buf : nullptr),
      cap_(buf != nullptr ? static_cast<int64_t>(capacity) : 0),
      next_(start) {}

Err RunCoalescer::write(const char* data, size_t n) {
  if (Err e = w_->WriteAt(data, n, next_)) {
    err_ = e;
    return e;
  }
  next_ += static_cast<int64_t>(n);
  return nullptr;
}

Err RunCoalescer::flush() {
  if (err_) return err_;
  if (held_ == 0) return nullptr;
  const int64_t n = held_;
  held_ = 0;
  return write(buf_, static_cast<size_t>(n));
}

Err RunCoalescer::add(const char* data, size_t n) {
  if (err_) return err_;
  if (buf_ == nullptr) return n == 0 ? nullptr : write(data, n);
  int64_t left = static_cast<int64_t>(n);
  while (left > 0) {
    const int64_t end = next_ + held_;
    // Bytes from the end of the held ones to the next run boundary.
    const int64_t room = cap_ - end % cap_;
    if (held_ == 0 && left >= room) {
      // Nothing held and the piece reaches the boundary: everything up to the last boundary
      // inside the piece goes to the writer from the piece itself.
      const int64_t direct = room + (left - room) / cap_ * cap_;
      if (Err e = write(data, static_cast<size_t>(direct))) return e;
      data += direct;
      left -= direct;
      continue;
    }
    const int64_t k = left < room ? left : room;
    std::memcpy(buf_ + held_, data, static_cast<size_t>(k));
    held_ += k;
    data += k;
    left -= k;
    if (k == room) {
      if (Err e = flush()) return e;
    }
  }
  return nullptr;
}

}  // namespace bf
