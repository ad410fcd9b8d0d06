// RunCoalescer: gathers the pieces of one sequential byte stream into long runs for a
// PositionedWriter.
//
// libcurl hands a response body to its write callback in pieces of at most 16 KiB, whatever its
// receive buffer size. Written one by one, a 1 GiB download is 65536 positioned writes, each a
// system call that takes the file's inode lock and allocates a few page-cache pages; gathered
// into runs of 128 KiB (one copy in user space, while the piece is still in the CPU's cache), it
// is 8192, and the whole download takes a third to a half less CPU (bench/run.sh).
//
// Runs end at download offsets that are multiples of the capacity, so a stream that starts at a
// multiple of it (every part of a whole download) is written in page-aligned runs. A piece that
// reaches past such a boundary while nothing is held goes to the writer directly, without a copy.
// With no buffer (null, e.g. when memory was refused) every piece is passed on as it comes.
//
// Ownership: the caller owns the writer and the buffer, which must outlive the coalescer. One
// stream, one thread: not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/platform/s3/positioned_writer.h"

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
