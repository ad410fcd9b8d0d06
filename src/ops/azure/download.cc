#include "src/ops/azure/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "src/errors/store_errors.h"
#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/beneath.h"
#include "src/fsside/cache_path_turn.h"
#include "src/log/errorlog.h"
#include "src/ops/azure/metadata_apply.h"
#include "src/ops/azure/stamping.h"
#include "src/ops/common/cache_files.h"
#include "src/ops/common/content_check_log.h"
#include "src/ops/common/download_end.h"
#include "src/ops/common/download_temp.h"
#include "src/ops/common/stamp_step.h"
#include "src/platform/azure/block_math.h"
#include "src/platform/content_checks.h"
#include "src/platform/http/http_request.h"
#include "src/platform/version_pin.h"
#include "src/util/gofmt.h"
#include "src/util/inode_match.h"
#include "src/util/md5.h"
#include "src/util/unique_fd.h"

namespace bf {
namespace {

// Ranged requests of one transfer in flight at most; the request's concurrency is clamped to
// this, as the S3 download clamps it to its writer's buffers.
constexpr int64_t kMaxParallelBlocks = 32;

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
Err applyBlobMetadata(const config& c, AzureConnection& conn, const std::string& path, int dirFd,
                      const azure::BlobProperties& version) {
  if (path == c.filePath) return azGetobjmetats(c, conn, path, dirFd, nullptr, &version);
  return azGetobjmetats(onDataPath(c, path), conn, path, dirFd, nullptr, &version);
}

// The end of a download whose bytes are in fd (target): the length checked and cut, the
// version stamped, metadata applied and the file handed to the runner.
Err finishBlobDownload(const config& c, AzureConnection& conn, int dirFd, UniqueFd& fd,
                       const std::string& target, const ByteRange& range, bool turnHeld,
                       TempFileGuard* tempPtr, const azure::DownloadResult& result) {
  const ErrorLogInfo* log = c.elogInfo.get();
  const bool whole = !range.partial();
  TempFileGuard& temp = *tempPtr;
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

  const azure::BlobProperties version = deliveredVersion(result);
  // A range into a cached file longer than the blob (-file-size): the blob is another version
  // than the one whose bytes lie outside the range, and a stamp would name those bytes as its
  // own. Nothing is cut or stamped and the request fails: with the service's refusal of a range
  // beyond the blob's end (168, as the S3 download), else as an object that changed.
  if (rangeIntoAnotherVersion(c, range, result.blobSize)) {
    Err why = result.rangeRefused
                  ? result.rangeRefused
                  : newError(Sprintf("blob of %v bytes, cached file of %v: another version",
                                     result.blobSize, c.fileSize));
    return storeError(
        why, Sprintf("azDownload: could not download object %v/%v", c.bucketName, c.objectName));
  }
  // A stamp must not outlive the bytes it names: they reach stable storage first.
  if (c.setetag && ::fsync(fd.get()) != 0) {
    return brevError(pathError("fsync", target), Sprintf("could not flush file %v", target));
  }
  DownloadEnd end;
  end.dataPath = target;
  end.dirFd = dirFd;
  end.moveIntoPlace = c.rename;
  end.turnHeld = turnHeld;
  end.messagePrefix = "azDownload: ";
  if (Err e = snapshotOfDescriptor(fd.get(), target, &end.written)) {
    return brevError(e, Sprintf("could not open file %v", target));
  }
  auto stamp = [&](const StampTarget& t, bool turnHeld) {
    return azSetETagAndFileTimeFrom(c, t, version, {}, turnHeld);
  };
  std::function<Err(const std::string&)> apply;
  if (c.acl && c.prefetchMeta) {
    apply = [&](const std::string& path) {
      return applyBlobMetadata(c, conn, path, dirFd, version);
    };
  }
  if (Err e = finishDownload(c, end, stamp, apply, &temp)) return e;
  if (c.cfile != nullptr) {
    c.cfile->file = std::move(fd);
    c.cfile->path = c.filePath;
  }
  return nullptr;
}

// A whole -rename download in rounds of at most kRoundBlocks blocks per parallel request, each
// round pinned to the version the properties named, and the temporary file's record brought up
// to date after each round (PartialProgress): a download killed mid-way and run again fetches
// the rounds from the record's first missing byte on. *result describes the whole transfer: the
// blob's size and the version of the answers, written counting the bytes from `from` on.
//
// With content checks, a blob with a Content-MD5 is checked whole, as a download in one piece
// is: the file's bytes are read back and hashed in order (those a killed download left first,
// then each round after it was written, from the page cache), and a digest other than the blob's
// fails the transfer with a ContentMismatchError. Without one, each round is checked as the
// client checks ranges.
constexpr int64_t kRoundBlocks = 1;

// Hashes ranges of a file in the order they are added, on a thread of its own, so that the
// hashing of one round overlaps the transfer of the next. Without a thread (its start refused)
// each range is hashed as it is added. Owned by one caller thread; the worker only reads the
// file and the queue under mu_.
class OrderedFileHasher {
 public:
  explicit OrderedFileHasher(int fd) : fd_(fd) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Hashed inline instead.
    }
  }
  ~OrderedFileHasher() { stop(); }
  OrderedFileHasher(const OrderedFileHasher&) = delete;
  OrderedFileHasher& operator=(const OrderedFileHasher&) = delete;

  void add(int64_t off, int64_t n) {
    if (n <= 0) return;
    if (!worker_.joinable()) {
      if (ok_) ok_ = hashFileRange(fd_, off, n, &md5_);
      return;
    }
    std::lock_guard lk(mu_);
    queue_.emplace_back(off, n);
    cv_.notify_one();
  }
  // Waits for every range added; false when one could not be read.
  bool finish(Md5Digest* out) {
    stop();
    *out = md5_.finish();
    return ok_;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      const auto [off, n] = queue_.front();
      queue_.pop_front();
      lk.unlock();
      const bool read = ok_ && hashFileRange(fd_, off, n, &md5_);
      lk.lock();
      ok_ = ok_ && read;
    }
  }
  void stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lk(mu_);
      done_ = true;
      cv_.notify_one();
    }
    worker_.join();
  }

  const int fd_;
  Md5 md5_;  // the worker's while it runs, the caller's after finish
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<int64_t, int64_t>> queue_;  // guarded by mu_
  bool done_ = false;                              // guarded by mu_
  bool ok_ = true;                                 // guarded by mu_ while the worker runs
  std::thread worker_;
};

Err transferInRounds(const azure::AzureContext& client, const config& c, int fd,
                     const azure::BlobProperties& props, int64_t from,
                     const azure::DownloadOptions& opts, PartialProgress* progress,
                     azure::DownloadResult* result) {
  const int64_t size = props.contentLength;
  const int64_t block = opts.blockSize > 0 ? opts.blockSize : 1;
  const int64_t perRound = std::max<int64_t>(opts.parallelism, 1) * kRoundBlocks;
  const int64_t round =
      block > std::numeric_limits<int64_t>::max() / perRound ? size : block * perRound;
  azure::DownloadResult all;
  all.blobSize = size;
  all.etag = props.etag;
  all.lastModified = props.lastModified;
  all.lastModifiedTime = props.lastModifiedTime;
  all.metadata = props.metadata;
  all.verified = opts.verify;
  const std::string blobMd5 =
      opts.verify ? findHeader(props.headers, "Content-MD5").value_or("") : std::string();
  std::optional<OrderedFileHasher> hasher;
  // Checked whole here: the rounds need no range digests of their own.
  azure::DownloadOptions roundOpts = opts;
  if (!blobMd5.empty()) {
    hasher.emplace(fd);
    hasher->add(0, from);
    roundOpts.verify = false;
  }
  for (int64_t off = from; off < size;) {
    const int64_t n = std::min(round, size - off);
    azure::DownloadResult part;
    if (Err e = client.downloadToFile(c.bucketName, c.objectName, fd, off, n, roundOpts, &part)) {
      return e;
    }
    if (part.written != n) {
      return newError("received " + std::to_string(part.written) + " of " + std::to_string(n) +
                      " bytes at offset " + std::to_string(off));
    }
    if (hasher) hasher->add(off, n);
    progress->written(off, n);
    all.written += n;
    if (!part.verified) {
      all.verified = false;
      all.unverifiedWhy = part.unverifiedWhy;
    }
    all.etag = part.etag;
    all.lastModified = part.lastModified;
    all.lastModifiedTime = part.lastModifiedTime;
    all.metadata = part.metadata;
    off += n;
  }
  if (!blobMd5.empty()) {
    Md5Digest d;
    if (!hasher->finish(&d)) {
      return newError("could not read back the downloaded bytes to check them");
    }
    const std::string got = md5Base64(d);
    if (got != blobMd5) return ContentMismatchError::received("blob", blobMd5, got);
    all.verified = true;
    all.unverifiedWhy.clear();
  }
  *result = std::move(all);
  return nullptr;
}

}  // namespace

Err azDownload(const config& c, AzureConnection& conn) {
  return azDownloadInDir(c, conn, AT_FDCWD);
}

Err azDownloadInDir(const config& c, AzureConnection& conn, int dirFd) {
  const ErrorLogInfo* log = c.elogInfo.get();
  const azure::AzureContext& client = *conn.az->client;
  // The last byte of the range must be a number the service and the file can take.
  if (c.dataOffset < 0 || !rangeEndFits(c.dataOffset, c.dataLength)) {
    return invalidRequest(
        Sprintf("invalid byte range: offset %v length %v", c.dataOffset, c.dataLength));
  }
  const std::string target =
      c.rename ? downloadTempName(c.filePath, std::chrono::system_clock::now()) : c.filePath;

  // The -m decision is made on one version, and the download writes that version or none: a
  // blob replaced after the look is not written (a newer one might have made it whole).
  std::optional<ObjectVersion> decidedOn;
  std::optional<azure::BlobProperties> decidedProps;
  ByteRange range = requestedRange(c);
  if (range.partial() && !c.ifModifiedSinceStr.empty()) {
    azure::BlobProperties props;
    if (Err e = client.getBlobProperties(c.bucketName, c.objectName, &props)) {
      return storeError(e, Sprintf("Unable to HEAD object %v/%v", c.bucketName, c.objectName));
    }
    range = wholeIfObjectIsNewer(c, range, props.lastModifiedTime, "azDownload");
    decidedOn = versionOf(props);
    decidedProps = props;
  }
  const bool whole = !range.partial();

  // An in-place download holds the path's turn around its writes and its stamp (see the S3
  // download).
  std::optional<CachePathTurn> inPlaceTurn;
  if (!c.rename) inPlaceTurn.emplace(c.filePath);
  if (c.fileInode != 0) {
    if (Err e = InodeMatch(c.filePath, static_cast<uint64_t>(c.fileInode), dirFd)) return e;
  }

  // A whole -rename download keeps a record of its progress on its temporary file and reuses
  // the file of a killed download of the same version. It looks at the blob's properties first
  // (which a download to the blob's end asks for anyway).
  const bool recorded = c.rename && whole;
  std::optional<azure::BlobProperties> looked;
  int64_t resumeFrom = 0;
  UniqueFd fd;
  if (c.rename) {
    ResumableTemp keep;
    removeDeadDownloadTemps(dirFd, c.filePath, log, recorded ? &keep : nullptr);
    if (recorded) {
      azure::BlobProperties props;
      if (Err e = client.getBlobProperties(c.bucketName, c.objectName, &props)) {
        return storeError(
            e, Sprintf("azDownload: could not download object %v/%v", c.bucketName, c.objectName));
      }
      looked = props;
    }
    if (keep.fd.valid()) {
      const PartialRecord& r = keep.record;
      if (recordNamesVersion(r, looked->etag, looked->contentLength, looked->lastModified)) {
        if (!adoptResumableTemp(dirFd, c.filePath, &keep, target)) {
          resumeFrom = resumePointOf(r);
          fd = std::move(keep.fd);
          Debuglog(log, "azDownload: going on with %v of %v bytes of %v from a killed download",
                   resumeFrom, r.size, c.objectName);
        }
      } else {
        dropResumableTemp(dirFd, c.filePath, &keep);
      }
    }
  }
  // With -rename a ranged download replaces only its range: the temporary file starts with the
  // cached bytes.
  if (!fd.valid()) {
    if (Err e = c.rename ? createRenameTemp(dirFd, c.filePath, target, !whole, &fd)
                         : openCachedFile(target, dirFd, &fd)) {
      return e;
    }
  }
  TempFileGuard temp(dirFd);
  if (c.rename) temp.arm(target, fd.get());
  // A download in place first takes back the stamp of a file that holds another version's data,
  // so that a kill mid-way leaves no old stamp over new bytes. The version is looked at first
  // (the -m check's look, when there was one). When the file is of that version, the transfer is
  // pinned to it (a whole one counted from its size, so the client does not ask again): another
  // version's bytes never go in under the stamp that was left. When the stamp was taken back,
  // any version may come (or the one -m decided on).
  int64_t count = range.length < 0 ? 0 : range.length;
  if (!c.rename && mayTakeBackStamp(c, c.filePath, dirFd)) {
    azure::BlobProperties props;
    if (decidedProps) {
      props = *decidedProps;
    } else if (Err e = client.getBlobProperties(c.bucketName, c.objectName, &props)) {
      return storeError(
          e, Sprintf("azDownload: could not download object %v/%v", c.bucketName, c.objectName));
    }
    bool takenBack = false;
    ContentDigest digest;
    if (contentChecksOn()) {
      digest.md5Base64 = findHeader(props.headers, "Content-MD5").value_or("");
    }
    if (Err e = takeBackStampBeforeRewrite(c, c.filePath, dirFd, versionOf(props), &takenBack,
                                           digest)) {
      return e;
    }
    if (!takenBack) {
      decidedOn = versionOf(props);
      if (whole) count = props.contentLength;
    }
  }
  Debuglog(log, "azDownload: Download Enter %v", c.filePath);

  if (range.length < 0) range.length = 0;  // to the end of the blob
  azure::DownloadOptions opts;
  opts.blockSize = c.partSizeKib * 1024;
  opts.parallelism =
      static_cast<int>(std::clamp<int64_t>(c.downloadConcurrency, 1, kMaxParallelBlocks));
  opts.verify = contentChecksOn();
  opts.pinnedTo = decidedOn;
  azure::DownloadResult result;
  Err transferErr;
  if (recorded) {
    PartialProgress progress(fd.get(), opts.blockSize, resumeFrom);
    progress.setVersion(looked->etag, looked->contentLength, looked->lastModified);
    azure::DownloadOptions pinned = opts;
    pinned.pinnedTo = versionOf(*looked);
    transferErr =
        transferInRounds(client, c, fd.get(), *looked, resumeFrom, pinned, &progress, &result);
    // A blob replaced since its properties were read, or bytes that failed the whole blob's
    // check: the transfer starts again from the first byte and follows whatever version
    // answers, as a download without a record does (with its own checks and tries).
    if (findAs<VersionChangedError>(transferErr) != nullptr ||
        findAs<ContentMismatchError>(transferErr) != nullptr ||
        (findAs<AzureError>(transferErr) != nullptr &&
         findAs<AzureError>(transferErr)->httpStatus() == 412)) {
      Debuglog(log, "azDownload: %v; downloading %v again from its first byte", transferErr,
               c.objectName);
      progress.finish(target);
      resumeFrom = 0;
      transferErr =
          client.downloadToFile(c.bucketName, c.objectName, fd.get(), 0, 0, opts, &result);
    } else if (!transferErr) {
      // The record goes before the file is flushed, stamped and renamed: the cached file never
      // carries it.
      if (Err e = progress.finish(target)) {
        return brevError(e, Sprintf("could not finish file %v", target));
      }
      result.written += resumeFrom;
    }
  } else {
    transferErr = client.downloadToFile(c.bucketName, c.objectName, fd.get(), range.offset, count,
                                        opts, &result);
  }
  if (Err e = transferErr) {
    if (dynamic_cast<const BrevError*>(e.get()) != nullptr) return e;
    return storeError(
        e, Sprintf("azDownload: could not download object %v/%v", c.bucketName, c.objectName));
  }
  return finishBlobDownload(c, conn, dirFd, fd, target, range, inPlaceTurn.has_value(), &temp,
                            result);
}

Err azDownloadInDirAnswering(const config& c, AzureConnection& conn, int dirFd,
                             AzFirstAnswerStep* step) {
  using Use = AzFirstAnswerStep::Use;
  const ErrorLogInfo* log = c.elogInfo.get();
  const azure::AzureContext& client = *conn.az->client;
  // In place: the path's turn is held around the writes and the stamp (and is taken again, not
  // waited for, by the lookup's own steps on this thread).
  CachePathTurn turn(c.filePath);
  UniqueFd fd;
  TempFileGuard temp(dirFd);  // never armed: nothing is written under another name
  const bool verify = contentChecksOn();
  const int64_t blockSize = c.partSizeKib > 0 ? c.partSizeKib * 1024 : azure::kDefaultBlockSize;
  // With checks the first range is one the service sends the digest of.
  const int64_t firstRange = verify ? std::min(blockSize, azure::kMaxRangeMd5Bytes) : blockSize;
  auto decide = [&](const azure::BlobProperties& blob, Use* use, int* out) -> Err {
    step->decided = true;
    step->blob = blob;
    if (Err e = step->decide(blob, use)) return e;
    if (*use != Use::kWrite) return nullptr;
    if (Err e = openCachedFile(c.filePath, dirFd, &fd)) return e;
    *out = fd.get();
    Debuglog(log, "azDownload: Download Enter %v", c.filePath);
    return nullptr;
  };
  auto failed = [&](const Err& e) -> Err {
    if (dynamic_cast<const BrevError*>(e.get()) != nullptr) return e;
    return storeError(
        e, Sprintf("azDownload: could not download object %v/%v", c.bucketName, c.objectName));
  };
  azure::AzureContext::FirstRangeResult first;
  if (Err e = client.downloadFirstRange(c.bucketName, c.objectName, firstRange, verify, decide,
                                        &first)) {
    if (!step->decided) {
      step->answerError = e;
      return e;
    }
    return fd.valid() ? failed(e) : e;
  }
  step->bodyKept = first.kept;
  step->body = std::move(first.body);
  if (first.use != Use::kWrite) return nullptr;

  azure::DownloadResult result;
  result.written = first.written;
  result.blobSize = first.blob.contentLength;
  result.etag = first.blob.etag;
  result.lastModified = first.blob.lastModified;
  result.lastModifiedTime = first.blob.lastModifiedTime;
  result.metadata = first.blob.metadata;
  result.verified = first.verified;
  result.unverifiedWhy = first.unverifiedWhy;
  if (first.written < first.blob.contentLength) {
    // The rest, pinned to the version the entry was made from.
    azure::DownloadOptions opts;
    opts.blockSize = blockSize;
    opts.parallelism =
        static_cast<int>(std::clamp<int64_t>(c.downloadConcurrency, 1, kMaxParallelBlocks));
    opts.verify = verify;
    opts.pinnedTo = versionOf(first.blob);
    azure::DownloadResult rest;
    if (Err e = client.downloadToFile(c.bucketName, c.objectName, fd.get(), first.written,
                                      first.blob.contentLength - first.written, opts, &rest)) {
      return failed(e);
    }
    result.written += rest.written;
    // A service sends the digest of every range or of none: the first range's answer and the
    // others' must agree on it.
    if (verify && first.written > 0 && first.noRangeDigest == rest.verified) {
      return failed(std::make_shared<ContentMismatchError>(
          "the service sent the digests of some ranges and not of others"));
    }
    result.verified = first.verified && rest.verified;
    if (result.unverifiedWhy.empty()) result.unverifiedWhy = rest.unverifiedWhy;
  }
  if (Err e =
          finishBlobDownload(c, conn, dirFd, fd, c.filePath, ByteRange{}, true, &temp, result)) {
    return e;
  }
  step->fetched = true;
  return nullptr;
}

}  // namespace bf
