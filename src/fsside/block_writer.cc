#include "src/fsside/block_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/beneath.h"
#include "src/util/gofmt.h"
#include "src/util/inode_match.h"

namespace bf {
namespace {

int systemPreallocate(int fd, int64_t off, int64_t len) {
  return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off), static_cast<off_t>(len));
}

}  // namespace

int CreateFileAndBufWriter::clampConcurrency(int concurrency) {
  if (concurrency < 0) return 0;
  if (concurrency > kMaxBuffers) return kMaxBuffers;
  return concurrency;
}

CreateFileAndBufWriter::CreateFileAndBufWriter(std::string filePath, int64_t blockSize,
                                               int concurrency, int64_t globalOffset,
                                               const ErrorLogInfo* elogInfo, Mode mode)
    : filePath_(std::move(filePath)),
      blockSize_(blockSize),
      concurrency_(clampConcurrency(concurrency)),
      globalOffset_(globalOffset),
      elogInfo_(elogInfo),
      mode_(mode),
      traceOn_(elogInfo != nullptr && elogInfo->DebugWriter),
      traceOut_(stdout),
      dirFd_(AT_FDCWD),
      preallocate_(&systemPreallocate) {
  offMap_.fill(-1);
  // All buffer memory is taken here; no write ever allocates. The bytes are left uninitialised:
  // only bytes that were copied in are ever written out. The direct mode needs none.
  if (mode_ == Mode::kDirect) return;
  for (int i = 1; i <= concurrency_; ++i) {
    bufDescs_[i].buf = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(blockSize_));
  }
}

CreateFileAndBufWriter::~CreateFileAndBufWriter() {
  if (fd_ >= 0) ::close(fd_);
}

template <class... A>
void CreateFileAndBufWriter::trace(std::string_view format, const A&... args) const {
  if (!traceOn_) return;
  std::string line = Sprintf(format, args...);
  // One call per line, so that lines of concurrent writers never mix.
  std::fwrite(line.data(), 1, line.size(), traceOut_);
  std::fflush(traceOut_);
}

int CreateFileAndBufWriter::findEmpty() {
  for (int i = 1; i <= concurrency_; ++i) {
    BufDesc& d = bufDescs_[i];
    if (!d.used) {
      d.used = true;
      d.alignedOffset = -1;
      d.inBlockOffset = -1;
      d.dataLength = -1;
      trace("findEmpty: exit buffer %v \n", i);
      return i;
    }
  }
  trace("findEmpty: exit no buffer\n");
  return 0;
}

int CreateFileAndBufWriter::lookup(int64_t alignedOffset) const {
  for (int i = 1; i <= concurrency_; ++i) {
    if (offMap_[i] == alignedOffset) return i;
  }
  return 0;
}

void CreateFileAndBufWriter::freeBuffer(int idx) {
  BufDesc& d = bufDescs_[idx];
  d.used = false;
  d.alignedOffset = -1;
  d.inBlockOffset = -1;
  d.dataLength = -1;
  offMap_[idx] = -1;
}

Err CreateFileAndBufWriter::fail(Err e) {
  std::unique_lock lk(mux_);
  if (!err_) err_ = std::move(e);
  return err_;
}

int CreateFileAndBufWriter::openTarget(bool create) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  if (create) flags |= exclusive_ ? O_CREAT | O_EXCL : O_CREAT;
  const std::string name = nameInDir(dirFd_, filePath_);
  int fd;
  do {
    fd = ::openat(dirFd_, name.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && create && exclusive_) created_ = true;
  return fd;
}

Err CreateFileAndBufWriter::finishTarget() {
  if (fd_ < 0) return nullptr;
  int rc = 0;
  if (sizeAtClose_ >= 0) {
    do {
      rc = ::ftruncate(fd_, static_cast<off_t>(sizeAtClose_));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      return brevError(pathError("truncate", filePath_, errno),
                       Sprintf("could not truncate file %v", filePath_));
    }
  }
  if (syncAtClose_ && ::fsync(fd_) != 0) {
    return brevError(pathError("fsync", filePath_, errno),
                     Sprintf("could not flush file %v", filePath_));
  }
  return nullptr;
}

void CreateFileAndBufWriter::preallocate(int fd, int64_t off, int64_t n) const {
  // Direct runs are small and many: a preallocation per run costs more than it saves (each turns
  // an unwritten extent into a written one separately).
  if (mode_ == Mode::kDirect || n <= 0 || noPreallocate_.load(std::memory_order_relaxed)) return;
  int rc;
  do {
    rc = preallocate_(fd, off, n);
  } while (rc != 0 && errno == EINTR);
  // Any other failure (no space, a quota) is left to the write to report.
  if (rc != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
    noPreallocate_.store(true, std::memory_order_relaxed);
  }
}

Err CreateFileAndBufWriter::writeAll(int fd, const char* p, int64_t n, int64_t off) const {
  preallocate(fd, off, n);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, static_cast<size_t>(n), off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return pathError("write", filePath_, errno);
    }
    if (w == 0) return pathError("write", filePath_, EIO);
    p += w;
    n -= w;
    off += w;
  }
  return nullptr;
}

void CreateFileAndBufWriter::recordFinalStatus() {
  struct stat st {};
  if (!err_ && fd_ >= 0 && ::fstat(fd_, &st) == 0) finalStatus_ = st;
}

void CreateFileAndBufWriter::giveUp(FileSlot* slot) {
  if (fd_ < 0) return;
  recordFinalStatus();
  int fd = fd_;
  fd_ = -1;
  if (slot != nullptr) {
    slot->file = UniqueFd(fd);
    slot->path = filePath_;
    return;
  }
  // The descriptor is released by close() even when it reports an error; never retry.
  if (::close(fd) != 0) {
    Errorlog(elogInfo_, "ignoring error on closing file: %v", pathError("close", filePath_, errno));
  }
}

void CreateFileAndBufWriter::adoptCreatedTarget(UniqueFd fd) {
  std::unique_lock lk(mux_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd.release();
  created_ = fd_ >= 0;
}

Err CreateFileAndBufWriter::OpenAndCheckInode(uint64_t inode, FileSlot* slot) {
  std::unique_lock lk(mux_);
  if (fd_ < 0) {
    int fd = openTarget(false);
    if (fd < 0) {
      Err e = brevError(pathError("open", filePath_, errno),
                        Sprintf("could not create empty file %v", filePath_));
      if (!err_) err_ = e;
      return err_;
    }
    fd_ = fd;
  }
  if (Err e = InodeMatch(filePath_, inode, dirFd_)) {
    giveUp(slot);
    return e;
  }
  return nullptr;
}

Err CreateFileAndBufWriter::WriteAt(const char* p, size_t n, int64_t off) {
  const int64_t len = static_cast<int64_t>(n);
  const int64_t fileOff = globalOffset_ + off;
  const bool valid = off >= 0 && fileOff >= 0;
  const int64_t blockNo = valid ? fileOff / blockSize_ : 0;
  const int64_t aligned = blockNo * blockSize_;
  const int64_t inBlock = fileOff - aligned;

  int fd;
  int idx = 0;
  {
    // One shared acquisition covers the failure check, the descriptor and the buffer lookup.
    std::shared_lock lk(mux_);
    if (err_) return err_;
    fd = fd_;
    if (valid) idx = lookup(aligned);
  }
  trace("--> WriteAt(%v): Enter: downloadOffset: %v, length: %v\n", off, off, n);
  if (!valid) {
    return fail(brevError(newError("writeat " + filePath_ + ": negative offset"),
                          Sprintf("could not write to file %v", filePath_)));
  }
  if (len == 0) return nullptr;

  if (fd < 0) {
    trace("WriteAt(%v): No file handle, opening %v\n", off, filePath_);
    std::unique_lock lk(mux_);
    if (err_) return err_;
    if (fd_ < 0) {
      int nfd = openTarget(true);
      if (nfd < 0) {
        Err e = brevError(pathError("open", filePath_, errno),
                          Sprintf("could not open file %v", filePath_));
        if (!err_) err_ = e;
        return err_;
      }
      fd_ = nfd;
    }
    fd = fd_;
  }
  if (mode_ == Mode::kDirect) {
    trace("WriteAt(%v): direct write: length: %v, fileOffset: %v\n", off, n, fileOff);
    if (Err e = writeAll(fd, p, len, fileOff)) {
      return fail(brevError(e, Sprintf("could not write to file %v", filePath_)));
    }
    return nullptr;
  }
  trace(
      "WriteAt(%v): downloadOffset: %v, length: %v, fileOffset: %v, alignedOffset: %v (%v), idx: "
      "%v, blocksize: %v\n",
      off, off, n, fileOff, aligned, blockNo, idx, blockSize_);

  if (idx == 0) {
    std::unique_lock lk(mux_);
    if (err_) return err_;  // another worker failed meanwhile
    // Looked up again: the block may have got its buffer since the shared lookup.
    idx = lookup(aligned);
    if (idx == 0) {
      idx = findEmpty();
      if (idx == 0) {
        trace(
            "WriteAt(%v): Could not find unused buffer! idx: %v, globalOffset: %v, alignedOffset: "
            "%v, inBlockOffset: %v)\n",
            off, 0, globalOffset_, aligned, inBlock);
        if (!err_) err_ = storeError(nullptr, Sprintf("Could not find unused buffer! (%v)", off));
        return err_;
      }
      offMap_[idx] = aligned;
      BufDesc& nd = bufDescs_[idx];
      nd.alignedOffset = aligned;
      nd.inBlockOffset = inBlock;
      nd.dataLength = 0;
      trace(
          "WriteAt(%v): Use new buffer! idx: %v, globalOffset: %v, alignedOffset: %v, "
          "inBlockOffset: %v)\n",
          off, idx, globalOffset_, aligned, inBlock);
    }
  } else {
    const BufDesc& od = bufDescs_[idx];
    trace(
        "WriteAt(%v): reusing buffer: idx: %v, alignedOffset: %v, inBlockOffset: %v, "
        "dataLength: %v\n",
        off, idx, od.alignedOffset, od.inBlockOffset, od.dataLength);
  }

  // From here on the buffer belongs to this call's block alone: its bytes and fields other than
  // `used` need no lock.
  BufDesc& d = bufDescs_[idx];
  char* buf = d.buf.get();

  // A run that does not continue where the buffered bytes end (never produced by the managed
  // downloader) is still placed correctly: the buffered bytes go to the file first and the
  // buffer restarts at the run.
  if (inBlock != d.inBlockOffset + d.dataLength) {
    if (d.dataLength > 0) {
      if (Err e = writeAll(fd, buf + d.inBlockOffset, d.dataLength,
                           d.alignedOffset + d.inBlockOffset)) {
        return fail(brevError(e, Sprintf("could not write to file %v", filePath_)));
      }
    }
    d.inBlockOffset = inBlock;
    d.dataLength = 0;
  }

  // The run stays inside the block: buffer it.
  if (len + inBlock < blockSize_) {
    std::memcpy(buf + inBlock, p, n);
    if (d.dataLength == 0) d.inBlockOffset = inBlock;
    d.dataLength += len;
    trace("WriteAt(%v): filling block: %v + %v = %v; blocksize: %v \n", off, inBlock, n,
          inBlock + len, blockSize_);
    return nullptr;
  }

  // The run reaches or crosses the end of the block. The block is completed, and every further
  // whole block of the run, including a last one that ends exactly with the run, goes straight
  // from the run to the file; only a partial rest is buffered. (Keeping an exactly full rest
  // buffered until Close would pin one buffer per such run and run out of buffers.) The file
  // sees block-aligned writes only: with nothing buffered yet the block's tail and the whole
  // blocks after it are one pwrite from the run, else the buffered block is one pwrite and the
  // whole blocks another.
  const int64_t fill = blockSize_ - inBlock;
  const int64_t whole = (len - fill) / blockSize_;
  const int64_t direct = whole * blockSize_;
  const int64_t blockFileOff = d.alignedOffset;
  Err werr;
  if (d.dataLength == 0) {
    werr = writeAll(fd, p, fill + direct, blockFileOff + inBlock);
  } else {
    std::memcpy(buf + inBlock, p, static_cast<size_t>(fill));
    werr = writeAll(fd, buf + d.inBlockOffset, blockSize_ - d.inBlockOffset,
                    blockFileOff + d.inBlockOffset);
    if (!werr && direct > 0) werr = writeAll(fd, p + fill, direct, blockFileOff + blockSize_);
  }
  if (werr) return fail(brevError(werr, Sprintf("could not write to file %v", filePath_)));
  trace("WriteAt(%v): crossing block boundary, legnth: %v\n", off, n);
  trace(
      "WriteAt(%v): -> fill up block: inBlockOffset: %v, alignedOffset: %v, copyLength: %v, "
      "copyOverrun: %v, pOffset: %v\n",
      off, d.inBlockOffset, d.alignedOffset, fill, "-", 0);
  d.inBlockOffset = 0;
  d.dataLength = 0;

  int64_t pos = fill;
  for (int64_t i = 0; i < whole; ++i) {
    d.alignedOffset += blockSize_;
    trace(
        "WriteAt(%v): -> full block write: inBlockOffset: %v, alignedOffset: %v, copyLength: %v, "
        "copyOverrun: %v, pOffset: %v\n",
        off, 0, d.alignedOffset, blockSize_, "-", pos);
    pos += blockSize_;
  }
  const int64_t rest = len - pos;

  if (rest == 0) {
    trace("WriteAt(%v): -> freeing buffer idx: %v ; file offset: %v \n", off, idx, d.alignedOffset);
    std::unique_lock lk(mux_);
    freeBuffer(idx);
    return nullptr;
  }

  std::memcpy(buf, p + pos, static_cast<size_t>(rest));
  d.alignedOffset += blockSize_;
  d.inBlockOffset = 0;
  d.dataLength = rest;
  {
    std::unique_lock lk(mux_);
    offMap_[idx] = d.alignedOffset;
  }
  trace(
      "WriteAt(%v): -> start new block: inBlockOffset: %v, alignedOffset: %v, copyLength: %v, "
      "copyOverrun: %v, pOffset: %v\n",
      off, 0, d.alignedOffset, rest, "-", pos);
  return nullptr;
}

Err CreateFileAndBufWriter::Close(bool createEmpty, FileSlot* slot) {
  std::unique_lock lk(mux_);
  if (err_) {
    giveUp(slot);
    return err_;
  }
  if (fd_ < 0) {
    if (!createEmpty) return nullptr;
    int fd = openTarget(true);
    if (fd < 0) {
      err_ = brevError(pathError("open", filePath_, errno),
                       Sprintf("could not create empty file %v", filePath_));
      return err_;
    }
    fd_ = fd;
    if (Err e = finishTarget()) {
      err_ = e;
      giveUp(slot);
      return err_;
    }
    giveUp(slot);
    return nullptr;
  }
  for (int i = 1; i <= concurrency_; ++i) {
    BufDesc& d = bufDescs_[i];
    if (!d.used) continue;
    const int64_t fileOff = d.alignedOffset + d.inBlockOffset;
    if (d.dataLength > 0) {
      if (Err e = writeAll(fd_, d.buf.get() + d.inBlockOffset, d.dataLength, fileOff)) {
        err_ = brevError(e, Sprintf("could not write to file %v during closing", filePath_));
        giveUp(slot);
        return err_;
      }
    }
    trace("Close: bufDesc: %v; fileOffset: %v, from: %v, to: %v, length: %v \n", i, fileOff,
          d.inBlockOffset, d.inBlockOffset + d.dataLength, d.dataLength);
    freeBuffer(i);  // its bytes are in the file now
  }
  if (Err e = finishTarget()) {
    err_ = e;
    giveUp(slot);
    return err_;
  }
  if (slot != nullptr) {
    giveUp(slot);
    return nullptr;
  }
  recordFinalStatus();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    finalStatus_.reset();
    err_ = brevError(pathError("close", filePath_, errno),
                     Sprintf("could not close file %v", filePath_));
    return err_;
  }
  return nullptr;
}

}  // namespace bf
