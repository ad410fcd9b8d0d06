#include "src/ops/s3/download.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "src/errors/store_errors.h"
#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/block_writer.h"
#include "src/fsside/helper_commands.h"
#include "src/log/errorlog.h"
#include "src/ops/s3/metadata_apply.h"
#include "src/ops/s3/stamping.h"
#include "src/platform/s3/managed_download.h"
#include "src/util/gofmt.h"
#include "src/util/inode_match.h"
#include "src/util/pathname.h"
#include "src/util/timefmt.h"

namespace bf {
namespace {

// The temporary name a -rename download writes to: "<dir>/.<name>.<now in RFC 3339 UTC>".
std::string downloadTempName(const std::string& filePath, SysTime now) {
  return dirPart(filePath) + "/." + baseName(filePath) + "." + formatRFC3339UTC(now);
}

// A positive length shorter than a block grows to its smallest multiple that is at least a
// block, so that a short request still fetches a whole block.
int64_t roundDownloadLength(int64_t dataLength, int64_t blockSize) {
  if (dataLength <= 0 || dataLength >= blockSize) return dataLength;
  return dataLength * ((blockSize + dataLength - 1) / dataLength);
}

// The Range text: none for a whole download, else "bytes=<first>-" with the last byte when the
// length is positive.
std::string downloadRangeText(int64_t dataOffset, int64_t dataLength) {
  if (dataOffset <= 0 && dataLength <= 0) return {};
  std::string r = "bytes=" + std::to_string(dataOffset) + "-";
  if (dataLength > 0) r += std::to_string(dataOffset + dataLength - 1);
  return r;
}

bool isPartial(const config& c) { return c.dataOffset > 0 || c.dataLength > 0; }

// With -m, a ranged request for an object that changed since the cached file's time becomes a
// whole download: the cached bytes outside the range are stale too.
Err checkNewerObject(config& c, RequestConnection& conn) {
  ObjectInfo info;
  if (Err e = conn.s3->headObject({c.bucketName, c.objectName}, &info)) {
    return storeError(e, Sprintf("Unable to HEAD object %v/%v", c.bucketName, c.objectName));
  }
  // Both sides are stamp times, so the text order is the time order.
  std::string objTime = stampTimeText(info.lastModified.value_or(SysTime{}));
  if (objTime > c.ifModifiedSinceStr) {
    c.dataOffset = 0;
    c.dataLength = 0;
    Debuglog(c.elogInfo.get(),
             "download: object (%v) is newer than file (%v) -> download entire file.", objTime,
             c.ifModifiedSinceStr);
  } else {
    Debuglog(c.elogInfo.get(),
             "download: object (%v) is not newer than file (%v) -> continue with range download.",
             objTime, c.ifModifiedSinceStr);
  }
  return nullptr;
}

bool isInvalidRange(const Err& e) {
  auto* s = findAs<S3Error>(e);
  return s != nullptr && s->code() == "InvalidRange";
}

// A range that starts beyond the end of an object that shrank below the cached size: the cached
// file is cut to the object's size. *truncated tells whether that happened; when it did not, the
// caller reports the transfer failure.
Err truncateToShrunkenObject(const config& c, RequestConnection& conn, bool* truncated) {
  *truncated = false;
  ObjectInfo info;
  if (Err e = conn.s3->headObject({c.bucketName, c.objectName}, &info)) {
    return storeError(e, Sprintf("Unable to head object %v", c.filePath));
  }
  if (info.contentLength < 0 || info.contentLength >= c.fileSize) return nullptr;
  if (::truncate(c.filePath.c_str(), info.contentLength) != 0) {
    return storeError(pathError("truncate", c.filePath, errno),
                      Sprintf("Unable to truncate file %v", c.filePath));
  }
  Debuglog(c.elogInfo.get(), "Truncated file %v to %v lenght", c.filePath, info.contentLength);
  *truncated = true;
  return nullptr;
}

}  // namespace

Err download(config& c, RequestConnection& conn) {
  const ErrorLogInfo* log = c.elogInfo.get();
  const int64_t blockSize = c.partSizeKib * 1024;
  // The downloader never runs more parts at once than the writer has buffers.
  const int concurrency = CreateFileAndBufWriter::clampConcurrency(static_cast<int>(
      std::clamp<int64_t>(c.downloadConcurrency, -1, CreateFileAndBufWriter::kMaxBuffers)));
  ManagedDownloader downloader(conn.s3, {blockSize, concurrency});

  const std::string target =
      c.rename ? downloadTempName(c.filePath, std::chrono::system_clock::now()) : c.filePath;

  if (isPartial(c) && !c.ifModifiedSinceStr.empty()) {
    if (Err e = checkNewerObject(c, conn)) return e;
  }

  CreateFileAndBufWriter writer(target, blockSize, concurrency, c.dataOffset, log);

  if (c.fileInode != 0) {
    if (c.rename) {
      // The temporary file does not exist yet; the file it is going to replace is the one the
      // inode names.
      if (Err e = InodeMatch(c.filePath, static_cast<uint64_t>(c.fileInode))) return e;
    } else if (Err e = writer.OpenAndCheckInode(static_cast<uint64_t>(c.fileInode), c.cfile)) {
      return e;
    }
  }

  c.dataLength = roundDownloadLength(c.dataLength, blockSize);

  GetObjectInput in;
  in.bucket = c.bucketName;
  in.key = c.objectName;
  in.range = downloadRangeText(c.dataOffset, c.dataLength);
  if (!c.ifModifiedSinceStr.empty()) in.ifModifiedSince = c.ifModifiedSince;

  int64_t written = 0;
  bool truncated = false;
  if (Err e = downloader.download(&writer, in, &written)) {
    if (Err ce = writer.Close(false, c.cfile)) {
      Errorlog(log, "ignoring error on closing file: %v", ce);
    }
    if (dynamic_cast<const BrevError*>(e.get()) != nullptr) return e;
    if (isInvalidRange(e)) {
      if (Err te = truncateToShrunkenObject(c, conn, &truncated)) return te;
    }
    if (!truncated) {
      return storeError(e, Sprintf("could not download object %v/%v", c.bucketName, c.objectName));
    }
    written = 0;
  }
  Errorlog(log, "Downloaded object %v err %v", c.objectName, nullptr);

  // After a truncation with -rename the final file already holds the data; an empty temporary
  // file renamed over it would throw the cached bytes away.
  const bool moveIntoPlace = c.rename && !truncated;
  const bool createEmpty = written == 0 && (moveIntoPlace || !c.rename);
  if (Err e = writer.Close(createEmpty, c.cfile)) {
    if (dynamic_cast<const BrevError*>(e.get()) != nullptr) return e;
    return storeError(e, Sprintf("failed closing the writer for file %v", target));
  }
  if (Err e = setETagAndFileTime(c, conn)) return e;
  if (c.acl && c.prefetchMeta) {
    if (Err e = getobjmetats(c, conn, c.filePath, nullptr)) return e;
  }
  if (moveIntoPlace) {
    if (::rename(target.c_str(), c.filePath.c_str()) != 0) {
      return brevError(std::make_shared<LinkError>("rename", target, c.filePath, errno),
                       Sprintf("Unable to rename downloaded file %v to %v", target, c.filePath));
    }
  }
  return nullptr;
}

}  // namespace bf
