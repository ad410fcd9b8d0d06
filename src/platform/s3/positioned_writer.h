// The destination of a managed download: bytes are handed over with the download offset they
// belong to. Implementations must accept concurrent calls from several download workers; within
// one part the calls come in ascending offset order, each byte once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/errors/error.h"

namespace bf {

class PositionedWriter {
 public:
  virtual ~PositionedWriter() = default;
  virtual Err WriteAt(const char* data, size_t n, int64_t off) = 0;
};

}  // namespace bf
