// CreateFileAndBufWriter: the positioned writer between the managed downloader and the cached
// file.
//
// The downloader fetches an object in parts of `blockSize` bytes, several at once, and hands each
// part over as a run of small writes at ascending download offsets. Download offset 0 lands at
// file offset `globalOffset`, so a ranged download lands where it belongs. Two write modes:
//
// - Blocks (the default): the writer collects the bytes of each block in one of at most 32
//   preallocated buffers and writes the file only in whole blocks (one pwrite per block), plus
//   one write per still incomplete block at Close. Before each write it asks the file system to
//   allocate the exact range written (fallocate, FALLOC_FL_KEEP_SIZE: no size change, nothing
//   beyond the written bytes): without it, 8 MiB writes into unallocated ranges of a new ext4
//   file cost several times the CPU of the copy itself. The preallocation is a hint: its failure
//   is ignored, and a file system that does not support it is not asked again.
// - Direct: every run goes to the file at once, with one pwrite from the caller's bytes at its
//   offset. No buffer is allocated, no byte is copied in user space, and no run waits for the
//   rest of its block; the file receives one write per run instead of one per block. This is the
//   faster mode for a download into a local cache file (measured by bench/run.sh: about half the
//   CPU of the block mode and no buffer memory), and it places runs in any order correctly.
//
// Opening: the target is never followed through a symbolic link (O_NOFOLLOW; a link gives ELOOP).
// In the exclusive mode the writer creates the target itself (O_CREAT|O_EXCL) on first need and
// never opens a file that already exists at that name, which is how a temporary file is made.
//
// Ownership: in the block mode the writer owns its buffers (concurrency x blockSize bytes, taken
// once in the constructor). It owns the file descriptor while it is open. Close (and a failed
// inode check) gives the descriptor up: into the request's FileSlot when one is given, else it
// closes it.
//
// Thread-safety: WriteAt may be called by several threads at once, provided that each block is
// written by one thread at a time (the downloader's workers each own their parts). `mux_` guards
// the descriptor while it is opened, the block-to-buffer table, the `used` flags and the stored
// failure; buffer bytes and the other descriptor fields belong to the thread writing that block,
// and pwrite runs outside the lock. OpenAndCheckInode and Close run on the creating thread while
// no WriteAt is in progress.
//
// It is the PositionedWriter that the managed downloader writes to.
//
// Failures: the first failure is kept; from then on every WriteAt returns it without touching
// the file and Close returns it without flushing.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "src/errors/error.h"
#include "src/log/errorlog.h"
#include "src/request/file_slot.h"
#include "src/util/unique_fd.h"
// Header-only interface (no link dependency on the S3 client library).
#include "src/platform/object_types.h"

namespace bf {

// One block buffer and the part of its block it holds. A used buffer holds the bytes
// [inBlockOffset, inBlockOffset + dataLength) of the block starting at file offset
// alignedOffset, and those bytes are not yet in the file.
struct BufDesc {
  int64_t alignedOffset = -1;   // file offset of the block start; -1 when just claimed or free
  int64_t inBlockOffset = -1;   // offset in the block of the first buffered byte
  int64_t dataLength = -1;      // buffered bytes from inBlockOffset on; 0 before the first byte
  std::unique_ptr<char[]> buf;  // blockSize bytes, allocated once
  bool used = false;            // the buffer belongs to a block (guarded by mux_)
};

class CreateFileAndBufWriter : public PositionedWriter {
 public:
  // Largest number of buffers. A concurrency above it uses this many buffers; one below 0 uses
  // none, so the first write fails with "Could not find unused buffer! (...)". A downloader
  // writing here should run with the same clamped concurrency (see clampConcurrency).
  static constexpr int kMaxBuffers = 32;
  static int clampConcurrency(int concurrency);

  enum class Mode { kBlocks, kDirect };

  // blockSize must be positive (the download part size in bytes); globalOffset is the file
  // offset that download offset 0 maps to. elogInfo (may be null) is kept by pointer and must
  // outlive the writer; its DebugWriter flag turns on the trace lines. The direct mode takes no
  // buffers, so its concurrency limits nothing.
  CreateFileAndBufWriter(std::string filePath, int64_t blockSize, int concurrency,
                         int64_t globalOffset, const ErrorLogInfo* elogInfo,
                         Mode mode = Mode::kBlocks);
  ~CreateFileAndBufWriter() override;

  CreateFileAndBufWriter(const CreateFileAndBufWriter&) = delete;
  CreateFileAndBufWriter& operator=(const CreateFileAndBufWriter&) = delete;

  // Opens the existing target (no creation) and checks that it has inode `inode`. On a match the
  // descriptor stays open for the writes. On a mismatch the descriptor is given up (slot or
  // close) and the inode check's error is returned; the writer is not put into the failed state.
  Err OpenAndCheckInode(uint64_t inode, FileSlot* slot);

  // Takes the n bytes at data for download offset off: all of them (null) or the error. data
  // need only live for the call. Block mode: bytes of an incomplete block are copied into its
  // buffer, whole blocks go from data straight to the file. Direct mode: all n bytes go to the
  // file before the call returns.
  Err WriteAt(const char* data, size_t n, int64_t off) override;

  // Writes the buffered rest of every incomplete block and gives up the descriptor (slot or
  // close). With nothing written and createEmpty, creates the target (0600) if it is absent,
  // leaving an existing file as it is. Call once all writes have returned.
  Err Close(bool createEmpty, FileSlot* slot);

  // Exclusive mode: the target is created on first need with O_CREAT|O_EXCL and never taken over
  // when something exists at its name (that fails with EEXIST). Set before the first call.
  void setCreateExclusive() { exclusive_ = true; }
  // Takes over fd, a read-write descriptor of the file at filePath that the caller created
  // exclusively (a temporary file prepared before the transfer): the writes go there, and the
  // writer counts it as its own creation (createdTarget). Call before the first write.
  void adoptCreatedTarget(UniqueFd fd);
  // The target is opened by its last element in the directory dirFd (held open by the caller
  // until Close), which the caller resolved without links: nothing on the way to the file is
  // looked up by name again. Set before the first call.
  void setDirectory(int dirFd) { dirFd_ = dirFd; }
  // Whether this writer created its target in the exclusive mode, or adopted one the caller
  // created (the caller then owns the name and removes it when the download fails).
  bool createdTarget() const { return created_; }
  // The status of the target as a successful Close left it (from its descriptor, just before the
  // descriptor was given up), so that a stamp can check that the path still names the file that
  // was written; none when Close had no file or failed.
  const std::optional<struct stat>& finalStatus() const { return finalStatus_; }
  // A successful Close cuts (or extends) the file to exactly size bytes before giving it up: a
  // whole download leaves exactly the object's bytes, also over a longer or non-empty file.
  // Set before Close; negative (the default) leaves the size as the writes made it.
  void setSizeAtClose(int64_t size) { sizeAtClose_ = size; }
  // A successful Close flushes the file to stable storage (after the cut) before giving it up,
  // for a download whose stamp must not outlive its bytes. Set before Close.
  void setSyncAtClose(bool sync) { syncAtClose_ = sync; }

  // The block mode's preallocation call: returns 0, or -1 with errno set. Replaceable so that tests
  // can simulate a file system without it. Set before the first call.
  using PreallocateFn = int (*)(int fd, int64_t off, int64_t len);
  void setPreallocate(PreallocateFn fn) { preallocate_ = fn; }

  // Where trace lines go (standard output unless changed). Set before the first call.
  void setTraceStream(std::FILE* out) { traceOut_ = out; }

  const std::string& filePath() const { return filePath_; }
  int64_t blockSize() const { return blockSize_; }
  int concurrency() const { return concurrency_; }
  int64_t globalOffset() const { return globalOffset_; }
  Mode mode() const { return mode_; }

 private:
  // Claims the first free buffer (index 1..concurrency) and returns its index, 0 when all are
  // used. Called with mux_ held exclusively.
  int findEmpty();
  // The index of the buffer holding the block at alignedOffset, 0 for none. Needs mux_ (shared).
  int lookup(int64_t alignedOffset) const;
  // Releases buffer idx. Needs mux_ exclusively.
  void freeBuffer(int idx);
  // Stores e as the failure unless one is stored already and returns the stored failure.
  // Takes mux_ exclusively.
  Err fail(Err e);
  // Opens filePath_ read-write without following a link (creating it 0600 when create is set,
  // exclusively in the exclusive mode); -1 with errno on failure. Needs mux_ exclusively.
  int openTarget(bool create);
  // Keeps fd_'s status as finalStatus_ unless the writer failed. Needs mux_ exclusively.
  void recordFinalStatus();
  // Applies sizeAtClose_ and syncAtClose_ to fd_; a BrevError on failure. Needs mux_
  // exclusively.
  Err finishTarget();
  // Block mode: preallocates [off, off + n) unless the file system has refused it before.
  void preallocate(int fd, int64_t off, int64_t n) const;
  // Writes all n bytes at file offset off (preallocated first in the block mode); a PathError on
  // failure.
  Err writeAll(int fd, const char* p, int64_t n, int64_t off) const;
  // Hands fd_ to the slot, or closes it (a close failure only logged). fd_ becomes -1.
  void giveUp(FileSlot* slot);
  template <class... A>
  void trace(std::string_view format, const A&... args) const;

  const std::string filePath_;
  const int64_t blockSize_;
  const int concurrency_;  // number of buffers, 0..kMaxBuffers
  const int64_t globalOffset_;
  const ErrorLogInfo* const elogInfo_;
  const Mode mode_;
  const bool traceOn_;
  std::FILE* traceOut_;
  bool exclusive_ = false;
  int dirFd_;             // AT_FDCWD: the target is opened by its path
  bool created_ = false;  // written under mux_, read after the writes have returned
  int64_t sizeAtClose_ = -1;
  bool syncAtClose_ = false;
  PreallocateFn preallocate_;
  // Set once the file system answered that it cannot preallocate; read and set by any writer
  // thread.
  mutable std::atomic<bool> noPreallocate_{false};

  mutable std::shared_mutex mux_;
  int fd_ = -1;  // the target, -1 while none is open
  Err err_;      // the first failure
  std::optional<struct stat> finalStatus_;
  // Entry 0 is never used; entries 1..concurrency_ own a buffer.
  std::array<BufDesc, kMaxBuffers + 1> bufDescs_;
  // Which buffer holds which block: offMap_[idx] is the start of the block buffer idx holds, -1
  // when it holds none. A buffer holds one block at a time, so the table never grows, a lookup is
  // a scan of at most 32 entries, and an entry goes away when its buffer moves on or is freed.
  std::array<int64_t, kMaxBuffers + 1> offMap_;
};

}  // namespace bf
