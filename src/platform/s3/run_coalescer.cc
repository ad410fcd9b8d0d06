#include "src/platform/s3/run_coalescer.h"

#include <algorithm>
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
  if (static_cast<int64_t>(n) >= cap_) {
    // A piece as long as a run goes to the writer from the caller's bytes, after what is held.
    if (Err e = flush()) return e;
    return write(data, n);
  }
  while (n > 0) {
    const size_t k = std::min(n, static_cast<size_t>(cap_ - held_));
    std::memcpy(buf_ + held_, data, k);
    held_ += static_cast<int64_t>(k);
    data += k;
    n -= k;
    if (held_ == cap_) {
      if (Err e = flush()) return e;
    }
  }
  return nullptr;
}

}  // namespace bf
