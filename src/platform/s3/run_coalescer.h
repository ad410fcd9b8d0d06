// RunCoalescer: gathers the short pieces of one sequential byte stream into longer runs for a
// PositionedWriter.
//
// libcurl hands a response body to its write callback in pieces of at most 16 KiB
// (CURL_MAX_WRITE_SIZE), whatever its receive buffer held. Written one by one, a 1 GiB download
// is 65536 positioned writes, each a system call that takes the file's inode lock and allocates
// a few page-cache pages; copied into the buffer and written as runs of its capacity (128 KiB),
// it is 8192, and the whole download takes a third to a half less CPU (bench/run.sh). A piece at
// least as long as the capacity gains nothing from a copy: it goes to the writer from the
// caller's bytes, after whatever is held.
// With no buffer (null, e.g. when memory was refused) every piece is passed on as it comes.
//
// Ownership: the caller owns the writer and the buffer, which must outlive the coalescer. One
// stream, one thread: not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/platform/object_types.h"

namespace bf {

class RunCoalescer {
 public:
  // The stream's first byte belongs at download offset start. buf holds capacity bytes (or is
  // null, capacity then unused).
  RunCoalescer(PositionedWriter* w, int64_t start, char* buf, size_t capacity);
  RunCoalescer(const RunCoalescer&) = delete;
  RunCoalescer& operator=(const RunCoalescer&) = delete;

  // Takes the next n bytes of the stream. Returns the writer's failure, which ends the stream:
  // every later call returns it without writing.
  Err add(const char* data, size_t n);
  // Hands the held bytes to the writer (nothing when none are held or the stream failed).
  Err flush();
  // Bytes the writer has taken so far.
  int64_t handedOver() const { return next_ - start_; }

 private:
  Err write(const char* data, size_t n);

  PositionedWriter* const w_;
  const int64_t start_;
  char* const buf_;
  const int64_t cap_;
  int64_t next_;      // download offset of the first byte not yet handed over
  int64_t held_ = 0;  // bytes in buf_, belonging at next_
  Err err_;
};

}  // namespace bf
