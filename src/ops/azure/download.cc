#include "src/ops/azure/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/beneath.h"
#include "src/fsside/cache_path_turn.h"
#include "src/log/errorlog.h"
#include "src/ops/azure/metadata_apply.h"
#include "src/ops/azure/stamping.h"
#include "src/ops/common/cache_files.h"
#include "src/ops/common/content_check_log.h"
#include "src/platform/content_checks.h"
#include "src/util/gofmt.h"
#include "src/util/inode_match.h"
#include "src/util/unique_fd.h"

namespace bf {
namespace {

// Ranged requests of one transfer in flight at most; the request's concurrency is clamped to
// this, as the S3 download clamps it to its writer's buffers.
constexpr int64_t kMaxParallelBlocks = 32;

// Removes a temporary file this download created, unless it was renamed into place.
class TempFileRemover {
 public:
  TempFileRemover(std::string path, int dirFd) : path_(std::move(path)), dirFd_(dirFd) {}
  ~TempFileRemover() {
    if (!path_.empty()) ::unlinkat(dirFd_, nameInDir(dirFd_, path_).c_str(), 0);
  }
  void release() { path_.clear(); }
  TempFileRemover(const TempFileRemover&) = delete;
  TempFileRemover& operator=(const TempFileRemover&) = delete;

 private:
  std::string path_;
  const int dirFd_;
};

// Opens the cached file for reading and writing, never through a link at its path: created
// (0600) when absent, not truncated. With a directory descriptor the file is opened by its last
// element in that directory.
Err openCachedFile(const std::string& path, int dirFd, UniqueFd* fd) {
  fd->reset(::openat(dirFd, nameInDir(dirFd, path).c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd->valid()) return pathError("open", path, errno);
  return nullptr;
}

// The blob's version as the download's answers described it.
azure::BlobProperties deliveredVersion(const azure::DownloadResult& r) {
  azure::BlobProperties v;
  v.contentLength = r.blobSize;
  v.etag = r.etag;
  v.lastModified = r.lastModified;
  v.lastModifiedTime = r.lastModifiedTime;
  v.metadata = r.metadata;
  return v;
}

// The blob's metadata applied to the file at `path` in dirFd (the temporary file with -rename).
Err applyBlobMetadata(config& c, RequestConnection& conn, const std::string& path, int dirFd,
                      const azure::BlobProperties& version) {
  if (path == c.filePath) return azGetobjmetats(c, conn, path, dirFd, nullptr, &version);
  config onTemp = c;
  onTemp.filePath = path;
  Err e = azGetobjmetats(onTemp, conn, path, dirFd, nullptr, &version);
  c.setetag = onTemp.setetag;
  return e;
}

}  // namespace

Err azDownload(config& c, RequestConnection& conn) { return azDownloadInDir(c, conn, AT_FDCWD); }

Err azDownloadInDir(config& c, RequestConnection& conn, int dirFd) {
  const ErrorLogInfo* log = c.elogInfo.get();
  const azure::AzureContext& client = *conn.az->client;
  // The last byte of the range must be a number the service and the file can take.
  if (c.dataOffset < 0 || !rangeEndFits(c.dataOffset, c.dataLength)) {
    return invalidRequest(
        Sprintf("invalid byte range: offset %v length %v", c.dataOffset, c.dataLength));
  }
  const std::string target =
      c.rename ? downloadTempName(c.filePath, std::chrono::system_clock::now()) : c.filePath;

  if (isPartialDownload(c) && !c.ifModifiedSinceStr.empty()) {
    azure::BlobProperties props;
    if (Err e = client.getBlobProperties(c.bucketName, c.objectName, &props)) {
      return storeError(e, Sprintf("Unable to HEAD object %v/%v", c.bucketName, c.objectName));
    }
    wholeIfObjectIsNewer(c, props.lastModifiedTime, "azDownload");
  }
  const bool whole = !isPartialDownload(c);

  if (c.fileInode != 0) {
    if (Err e = InodeMatch(c.filePath, static_cast<uint64_t>(c.fileInode), dirFd)) return e;
  }

  // With -rename a ranged download replaces only its range: the temporary file starts with the
  // cached bytes.
  UniqueFd fd;
  if (Err e = c.rename ? createRenameTemp(dirFd, c.filePath, target, !whole, &fd)
                       : openCachedFile(target, dirFd, &fd)) {
    return e;
  }
  TempFileRemover cleanup(c.rename ? target : std::string(), dirFd);
  Debuglog(log, "azDownload: Download Enter %v", c.filePath);

  if (c.dataLength < 0) c.dataLength = 0;  // to the end of the blob
  azure::DownloadOptions opts;
  opts.blockSize = c.partSizeKib * 1024;
  opts.parallelism =
      static_cast<int>(std::clamp<int64_t>(c.downloadConcurrency, 1, kMaxParallelBlocks));
  opts.verify = contentChecksOn();
  azure::DownloadResult result;
  if (Err e = client.downloadToFile(c.bucketName, c.objectName, fd.get(), c.dataOffset,
                                    c.dataLength, opts, &result)) {
    if (dynamic_cast<const BrevError*>(e.get()) != nullptr) return e;
    return storeError(
        e, Sprintf("azDownload: could not download object %v/%v", c.bucketName, c.objectName));
  }
  if (whole && result.written != result.blobSize) {
    return storeError(
        newError("received " + std::to_string(result.written) + " of " +
                 std::to_string(result.blobSize) + " bytes"),
        Sprintf("azDownload: could not download object %v/%v", c.bucketName, c.objectName));
  }
  // A whole download leaves exactly the blob's bytes, also over a longer file.
  if (whole && ::ftruncate(fd.get(), static_cast<off_t>(result.written)) != 0) {
    return brevError(pathError("truncate", target), Sprintf("could not truncate file %v", target));
  }
  Debuglog(log, "azDownload: Downloaded object %v", c.objectName);
  logContentCheck(log, c.objectName, result.verified, result.unverifiedWhy);

  // Stamp and metadata go to the file that holds the data, before it becomes visible under its
  // final name: with -rename that is the temporary file.
  const azure::BlobProperties version = deliveredVersion(result);
  if (Err e = azSetETagAndFileTimeFrom(c, version, target)) return e;
  if (c.acl && c.prefetchMeta) {
    if (Err e = applyBlobMetadata(c, conn, target, dirFd, version)) return e;
  }
  if (c.rename) {
    // Not while an upload of this process stamps the file that the path names now.
    CachePathTurn turn(c.filePath);
    if (::renameat(dirFd, nameInDir(dirFd, target).c_str(), dirFd,
                   nameInDir(dirFd, c.filePath).c_str()) != 0) {
      return brevError(
          std::make_shared<LinkError>("rename", target, c.filePath, errno),
          Sprintf("azDownload: Unable to rename downloaded file %v to %v", target, c.filePath));
    }
    cleanup.release();
  }
  if (c.cfile != nullptr) {
    c.cfile->file = std::move(fd);
    c.cfile->path = c.filePath;
  }
  return nullptr;
}

}  // namespace bf
