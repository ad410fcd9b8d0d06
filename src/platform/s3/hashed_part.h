// The body of one PutObject or UploadPart together with the MD5 that its Content-MD5 header
// carries. The header goes out before the body, so the digest is taken before the first byte is
// sent, by the worker that sends the part:
//  - a part of at most the buffer's size is read into the buffer once, hashed there and sent
//    from it; a retry sends those very bytes again without reading the source again;
//  - a larger part is hashed in one pass through the buffer and then sent from the source,
//    which is therefore read twice (the price of parts larger than kPartBufferLimit).
//
// One per worker, reused for its parts; not shared between threads. The source must outlive
// the use of source().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "src/errors/error.h"
#include "src/platform/object_types.h"
#include "src/util/md5.h"

namespace bf {

// The largest buffer a worker holds: parts up to this size are read once.
inline constexpr int64_t kPartBufferLimit = 16 * 1024 * 1024;

// The buffer size for parts of at most partSize bytes: partSize, at most kPartBufferLimit.
size_t partBufferSize(int64_t partSize);

class HashedPart {
 public:
  // capacity: the buffer's size (partBufferSize); allocated at the first load that needs it.
  explicit HashedPart(size_t capacity) : capacity_(capacity) {}
  HashedPart(const HashedPart&) = delete;
  HashedPart& operator=(const HashedPart&) = delete;

  // Takes bytes [offset, offset + length) of source and their MD5. Fails with the source's read
  // error, when the source ends early, or when the buffer's memory is refused.
  Err load(BodySource* source, int64_t offset, int64_t length);

  // What to send: bytes [offset(), offset() + length) of source(), as loaded.
  BodySource* source() { return buffered_ ? &held_ : source_; }
  int64_t offset() const { return buffered_ ? 0 : offset_; }
  const Md5Digest& md5() const { return md5_; }

 private:
  // The loaded bytes of the buffer as a body.
  class Held : public BodySource {
   public:
    Err ReadAt(char* buf, size_t n, int64_t off, size_t* got) override;
    const char* data = nullptr;
    size_t size = 0;
  };

  Err reserve();

  size_t capacity_;
  std::unique_ptr<char[]> buf_;
  Held held_;
  bool buffered_ = false;
  BodySource* source_ = nullptr;
  int64_t offset_ = 0;
  Md5Digest md5_{};
};

}  // namespace bf
