// Ready-made upload bodies: a text held in memory, and an open file read with pread.
// Both allow concurrent ReadAt calls. Neither owns more than it says: FdBody does not close the
// descriptor, which must stay open while the body is in use.
#pragma once

#include <string>

#include "src/platform/s3/s3_types.h"

namespace bf {

class MemoryBody : public BodySource {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}
  Err ReadAt(char* buf, size_t n, int64_t off, size_t* got) override;
  int64_t size() const { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
};

// A read failure is a PathError("read", path, errno).
class FdBody : public BodySource {
 public:
  FdBody(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Err ReadAt(char* buf, size_t n, int64_t off, size_t* got) override;

 private:
  int fd_;
  std::string path_;
};

}  // namespace bf
