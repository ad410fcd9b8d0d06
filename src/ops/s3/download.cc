#include "src/ops/s3/download.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "src/errors/store_errors.h"
#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/beneath.h"
#include "src/fsside/block_writer.h"
#include "src/fsside/cache_path_turn.h"
#include "src/fsside/helper_commands.h"
#include "src/log/errorlog.h"
#include "src/ops/common/cache_files.h"
#include "src/ops/common/content_check_log.h"
#include "src/ops/common/download_end.h"
#include "src/ops/common/download_temp.h"
#include "src/ops/common/stamp_step.h"
#include "src/ops/common/stamp_time.h"
#include "src/ops/s3/metadata_apply.h"
#include "src/ops/s3/stamping.h"
#include "src/platform/content_checks.h"
#include "src/platform/s3/etag_digest.h"
#include "src/platform/s3/managed_download.h"
#include "src/platform/version_pin.h"
#include "src/util/gofmt.h"
#include "src/util/inode_match.h"
#include "src/util/pathname.h"
#include "src/util/timefmt.h"

namespace bf {
namespace {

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
  if (dataLength > 0) r += std::to_string(dataOffset + (dataLength - 1));
  return r;
}

// With -m, a ranged request for an object that changed since the cached file's time becomes a
// whole download: the cached bytes outside the range are stale too. *range becomes the range to
// fetch, and *decidedOn the version the decision was made on: the download is pinned to it.
Err checkNewerObject(const config& c, S3Connection& conn, ByteRange* range,
                     ObjectVersion* decidedOn) {
  ObjectInfo info;
  if (Err e = conn.s3->headObject({c.bucketName, c.objectName}, &info)) {
    return storeError(e, Sprintf("Unable to HEAD object %v/%v", c.bucketName, c.objectName));
  }
  *range = wholeIfObjectIsNewer(c, *range, info.lastModified.value_or(SysTime{}), "download");
  *decidedOn = versionOf(info);
  return nullptr;
}

// The object's metadata applied to the file at `path` in dirFd (the temporary file with
// -rename), taken from the answer that delivered the data when it states the object's size.
Err applyObjectMetadata(const config& c, S3Connection& conn, const std::string& path, int dirFd,
                        const ObjectInfo& answer) {
  const ObjectInfo* known = answer.contentLength >= 0 ? &answer : nullptr;
  if (path == c.filePath) return getobjmetats(c, conn, path, dirFd, nullptr, known);
  return getobjmetats(onDataPath(c, path), conn, path, dirFd, nullptr, known);
}

// The rest of a first answer whose body is not wanted is read and dropped, rather than the
// connection abandoned, when it is at most this long.
constexpr int64_t kDrainLimit = 256 * 1024;

// The answer is cut short: its body is not wanted (FirstAnswerStep).
class CutShortError : public Error {
 public:
  std::string text() const override { return "the answer's body is not wanted"; }
};

// Passes writes on, or drops them once the body is known not to be wanted.
class GatedWriter : public PositionedWriter {
 public:
  explicit GatedWriter(PositionedWriter* w) : w_(w) {}
  Err WriteAt(const char* data, size_t n, int64_t off) override {
    if (!dropping_) return w_->WriteAt(data, n, off);
    if (kept_ != nullptr && off == static_cast<int64_t>(kept_->size())) kept_->append(data, n);
    return nullptr;
  }
  // From now on writes are dropped, or kept in *keep (a whole answer's body, in order).
  void drop(std::string* keep) {
    dropping_ = true;
    kept_ = keep;
  }
  bool dropping() const { return dropping_; }

 private:
  PositionedWriter* w_;
  // Set before the first write, by the thread that writes the first answer's body.
  bool dropping_ = false;
  std::string* kept_ = nullptr;
};

// Passes writes on and reports each written run, at its file offset, to the temporary file's
// progress record.
class ProgressWriter : public PositionedWriter {
 public:
  ProgressWriter(PositionedWriter* w, PartialProgress* p, int64_t fileOffset)
      : w_(w), p_(p), fileOffset_(fileOffset) {}
  Err WriteAt(const char* data, size_t n, int64_t off) override {
    if (Err e = w_->WriteAt(data, n, off)) return e;
    p_->written(fileOffset_ + off, static_cast<int64_t>(n));
    return nullptr;
  }

 private:
  PositionedWriter* w_;
  PartialProgress* p_;
  const int64_t fileOffset_;
};

// A dead download's temporary file of this object is reused when its record names the version
// the store has now: the download goes on from the record's first missing byte, pinned to that
// version. *from receives that byte (0: nothing reused, keep was dropped or left), *pin the
// version. The last byte is always fetched again, so that the transfer has an answer to stamp.
void resumeIfSameVersion(const config& c, S3Connection& conn, int dirFd, ResumableTemp* keep,
                         const std::string& target, int64_t* from, ObjectVersion* pin) {
  *from = 0;
  ObjectInfo info;
  if (Err e = conn.s3->headObject({c.bucketName, c.objectName}, &info)) {
    keep->fd.reset();  // left for a later request
    return;
  }
  const PartialRecord& r = keep->record;
  if (!recordNamesVersion(r, info.etag, info.contentLength, info.lastModifiedText)) {
    dropResumableTemp(dirFd, c.filePath, keep);
    return;
  }
  if (adoptResumableTemp(dirFd, c.filePath, keep, target)) return;
  *from = resumePointOf(r);
  *pin = versionOf(info);
  Debuglog(c.elogInfo.get(), "download: going on with %v of %v bytes of %v from a killed download",
           *from, r.size, c.objectName);
}

Err downloadImpl(const config& c, S3Connection& conn, int dirFd, FirstAnswerStep* first);

}  // namespace

Err download(const config& c, S3Connection& conn) { return downloadInDir(c, conn, AT_FDCWD); }

Err downloadInDir(const config& c, S3Connection& conn, int dirFd) {
  return downloadImpl(c, conn, dirFd, nullptr);
}

Err downloadInDirAnswering(const config& c, S3Connection& conn, int dirFd, FirstAnswerStep* first) {
  if (isPartialDownload(c) || !c.ifModifiedSinceStr.empty()) {
    return invalidRequest("a download that answers a lookup is a whole one");
  }
  return downloadImpl(c, conn, dirFd, first);
}

namespace {

// One try of the download. mayResume: a killed download's file may be taken over; *startAgain
// is set when the bytes of such a file failed the whole object's check (the try failed, and its
// file is gone once it returns).
Err downloadTry(const config& c, S3Connection& conn, int dirFd, FirstAnswerStep* first,
                bool mayResume, bool* startAgain);

Err downloadImpl(const config& c, S3Connection& conn, int dirFd, FirstAnswerStep* first) {
  bool startAgain = false;
  Err e = downloadTry(c, conn, dirFd, first, true, &startAgain);
  if (!startAgain) return e;
  Debuglog(c.elogInfo.get(), "download: %v; downloading %v again from its first byte", e,
           c.objectName);
  return downloadTry(c, conn, dirFd, first, false, &startAgain);
}

Err downloadTry(const config& c, S3Connection& conn, int dirFd, FirstAnswerStep* first,
                bool mayResume, bool* startAgain) {
  const ErrorLogInfo* log = c.elogInfo.get();
  const int64_t blockSize = c.partSizeKib * 1024;
  // The last byte of the range must be a number the store and the file can take; checked with
  // the rounded length, before anything is sent.
  if (!rangeEndFits(c.dataOffset, roundDownloadLength(c.dataLength, blockSize))) {
    return invalidRequest(
        Sprintf("invalid byte range: offset %v length %v", c.dataOffset, c.dataLength));
  }
  // The downloader never runs more parts at once than the writer has buffers.
  const int concurrency = CreateFileAndBufWriter::clampConcurrency(static_cast<int>(
      std::clamp<int64_t>(c.downloadConcurrency, -1, CreateFileAndBufWriter::kMaxBuffers)));
  DownloadOptions dopts;
  dopts.partSize = blockSize;
  dopts.concurrency = concurrency;
  dopts.verify = contentChecksOn();
  dopts.ownMaxUploadParts = c.maxUploadParts;
  dopts.wholeFirstRequest = first != nullptr && first->emptyExpected;

  const std::string target =
      c.rename ? downloadTempName(c.filePath, std::chrono::system_clock::now()) : c.filePath;

  // The -m decision is made on one version, and the download writes that version or none: an
  // object replaced after the look is not written (a newer one might have made it whole).
  ByteRange range = requestedRange(c);
  if (range.partial() && !c.ifModifiedSinceStr.empty()) {
    ObjectVersion decidedOn;
    if (Err e = checkNewerObject(c, conn, &range, &decidedOn)) return e;
    dopts.pinnedTo = decidedOn;
  }
  const bool whole = !range.partial();

  TempFileGuard temp(dirFd);
  // An in-place download holds the path's turn around its writes and its stamp, so that a write
  // of this process that read the file before cannot stamp it afterwards without seeing the
  // change (the change time moves with every write).
  std::optional<CachePathTurn> inPlaceTurn;
  if (!c.rename) inPlaceTurn.emplace(c.filePath);
  // The temporary file does not exist yet; the file it is going to replace is the one the inode
  // names.
  if (c.rename && c.fileInode != 0) {
    if (Err e = InodeMatch(c.filePath, static_cast<uint64_t>(c.fileInode), dirFd)) return e;
  }
  // A whole -rename download keeps a record of its progress on its temporary file, and reuses
  // the file of a killed download of the same version.
  const bool recorded = c.rename && whole && first == nullptr;
  int64_t resumeFrom = 0;
  UniqueFd tempFd;
  if (c.rename) {
    ResumableTemp keep;
    removeDeadDownloadTemps(dirFd, c.filePath, log, recorded && mayResume ? &keep : nullptr);
    ObjectVersion resumedVersion;
    if (keep.fd.valid()) {
      resumeIfSameVersion(c, conn, dirFd, &keep, target, &resumeFrom, &resumedVersion);
    }
    if (resumeFrom > 0) {
      tempFd = std::move(keep.fd);
      dopts.pinnedTo = resumedVersion;
      range.offset = resumeFrom;
    } else if (Err e = createRenameTemp(dirFd, c.filePath, target, !whole, &tempFd)) {
      // A ranged download replaces only its range: the temporary file starts with the cached
      // bytes.
      return brevError(e, Sprintf("could not open file %v", target));
    }
    // The guard keeps the file locked after the writer has closed its descriptor, up to the
    // rename.
    temp.arm(target, tempFd.get());
  }
  std::optional<PartialProgress> progress;
  if (recorded) progress.emplace(tempFd.get(), blockSize, resumeFrom);
  if (progress && resumeFrom > 0 && dopts.pinnedTo) {
    progress->setVersion(dopts.pinnedTo->etag, dopts.pinnedTo->size, dopts.pinnedTo->lastModified);
  }
  ManagedDownloader downloader(conn.s3, dopts);

  std::unique_ptr<CreateFileAndBufWriter> writer;
  try {
    // Direct writes: each received piece goes to the file at its offset, without a copy into a
    // block buffer (about half the CPU of block-sized writes, and no buffer memory). A
    // concurrency of 0 keeps the block mode without buffers, whose first write fails with
    // "Could not find unused buffer!" as such a request always has.
    const auto mode = concurrency > 0 ? CreateFileAndBufWriter::Mode::kDirect
                                      : CreateFileAndBufWriter::Mode::kBlocks;
    writer = std::make_unique<CreateFileAndBufWriter>(target, blockSize, concurrency, range.offset,
                                                      log, mode);
  } catch (const std::bad_alloc&) {
    return storeError(newError("cannot allocate " + std::to_string(concurrency) + " buffers of " +
                               std::to_string(blockSize) + " bytes"),
                      Sprintf("could not download object %v/%v", c.bucketName, c.objectName));
  }
  writer->setDirectory(dirFd);
  if (!c.rename && c.fileInode != 0) {
    if (Err e = writer->OpenAndCheckInode(static_cast<uint64_t>(c.fileInode), c.cfile)) return e;
  }
  if (c.rename) writer->adoptCreatedTarget(std::move(tempFd));

  range.length = roundDownloadLength(range.length, blockSize);

  GetObjectInput in;
  in.bucket = c.bucketName;
  in.key = c.objectName;
  in.range = downloadRangeText(range.offset, range.length);
  // -m is a stamp time (the local wall-clock time labelled UTC); the store compares instants.
  if (!c.ifModifiedSinceStr.empty()) in.ifModifiedSince = stampTimeToInstant(c.ifModifiedSince);

  int64_t written = 0;
  ObjectInfo answer;
  DownloadCheck check;
  std::optional<ProgressWriter> recording;
  if (progress) recording.emplace(writer.get(), &*progress, range.offset);
  GatedWriter gate(recording ? static_cast<PositionedWriter*>(&*recording) : writer.get());
  // With a FirstAnswerStep the entry is made from the first answer's version, and only that
  // version's bytes are written and stamped.
  std::optional<ObjectVersion> entryVersion;
  Err decideErr;
  bool takeBackDone = false;
  FirstAnswerHook hook = [&](const ObjectInfo& a, const ObjectVersion& v) -> Err {
    // A range into a cached file longer than the object is no range of this version's copy
    // (see rangeIntoAnotherVersion): refused before any of its bytes reaches the file.
    if (resumeFrom == 0 && rangeIntoAnotherVersion(c, range, v.size)) {
      return newError(
          Sprintf("object of %v bytes, cached file of %v: another version", v.size, c.fileSize));
    }
    if (first == nullptr) {
      // Each try's first answer names the version of its bytes; a try that starts again takes
      // the record back before it writes.
      if (progress && resumeFrom == 0) {
        progress->setVersion(v.etag, v.size,
                             v.lastModified.empty() ? a.lastModifiedText : v.lastModified);
      }
      // Once, before the first byte of the first answer that brings data goes in place.
      if (!takeBackDone && !c.rename) {
        takeBackDone = true;
        // The pin has the whole size; the time is the answer's own when the pin has none.
        ObjectVersion seen = v;
        if (!seen.lastModifiedTime) seen.lastModifiedTime = a.lastModified;
        // A plain ETag is the MD5 of a body put in one piece (when the store's ETags are
        // digests at all: content checks on).
        ContentDigest digest;
        const std::string_view plain = unquotedEtag(v.etag);
        if (contentChecksOn() && plain.size() == 32 &&
            plain.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
          digest.md5Hex = std::string(plain);
        }
        return takeBackStampBeforeRewrite(c, c.filePath, dirFd, seen, nullptr, digest);
      }
      return nullptr;
    }
    if (entryVersion) {
      std::string diff = versionDifference(*entryVersion, v);
      if (diff.empty()) return nullptr;
      return newError("the object was replaced after its entry was made: an answer has " + diff +
                      " (" + describeVersion(v) + "; the entry names " +
                      describeVersion(*entryVersion) + ")");
    }
    entryVersion = v;
    first->decided = true;
    bool wanted = true;
    if (Err e = first->decide(a, v, &wanted)) {
      decideErr = e;
      return e;
    }
    if (wanted) return nullptr;
    if (v.size >= 0 && v.size <= blockSize && v.size <= kDrainLimit) {
      first->body.clear();
      gate.drop(first->keepBody ? &first->body : nullptr);
      return nullptr;
    }
    return std::make_shared<CutShortError>();
  };
  if (Err e = downloader.download(&gate, in, &written, &answer, &check, &hook)) {
    // A temporary file that is going away is not handed to the slot.
    if (Err ce = writer->Close(false, c.rename ? nullptr : c.cfile)) {
      Errorlog(log, "ignoring error on closing file: %v", ce);
    }
    if (first != nullptr && !first->decided) first->answerError = e;
    if (findAs<CutShortError>(e) != nullptr) return nullptr;
    if (decideErr) return decideErr;  // the entry's own failure
    if (dynamic_cast<const BrevError*>(e.get()) != nullptr) return e;
    // A range beyond the end of the object fails (416) like any other, and leaves the file as
    // it was: an object that shrank below the cached size is another version, so the cached
    // bytes before its end are not its bytes, and cutting the file to its size and stamping it
    // would name them so.
    return storeError(e, Sprintf("could not download object %v/%v", c.bucketName, c.objectName));
  } else if (gate.dropping()) {
    if (Err ce = writer->Close(false, nullptr)) {
      Errorlog(log, "ignoring error on closing file: %v", ce);
    }
    first->bodyKept = first->keepBody && static_cast<int64_t>(first->body.size()) == written &&
                      written == answer.contentLength;
    return nullptr;
  } else if (whole && answer.contentLength >= 0 && resumeFrom + written != answer.contentLength) {
    writer->Close(false, c.rename ? nullptr : c.cfile);
    return storeError(newError("received " + std::to_string(resumeFrom + written) + " of " +
                               std::to_string(answer.contentLength) + " bytes"),
                      Sprintf("could not download object %v/%v", c.bucketName, c.objectName));
  }
  Errorlog(log, "Downloaded object %v err %v", c.objectName, nullptr);

  // A transfer that went on from a killed one is a range, which has no digest of its own: the
  // whole file is checked against a plain ETag (the MD5 of an object put in one piece), so that
  // bytes of the killed download's file that changed since its record never get stamped.
  if (resumeFrom > 0 && contentChecksOn()) {
    const std::string_view plain = unquotedEtag(answer.etag);
    if (plain.size() == 32 &&
        plain.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
      Md5Digest d;
      const bool read = md5OfFile(dirFd, target, &d);
      if (!read || strcasecmp(md5Hex(d).c_str(), std::string(plain).c_str()) != 0) {
        writer->Close(false, nullptr);
        *startAgain = true;
        return storeError(
            read ? ContentMismatchError::received("object", std::string(plain), md5Hex(d))
                 : newError("could not read back " + target),
            Sprintf("could not download object %v/%v", c.bucketName, c.objectName));
      }
      check.verified = true;
      check.why.clear();
    }
  }
  logContentCheck(log, c.objectName, check.verified, check.why);
  // The bytes a killed download had fetched count as this one's.
  written += resumeFrom;
  // The record goes before the file is closed, stamped and renamed: the cached file never
  // carries it.
  if (progress) {
    if (Err e = progress->finish(target)) {
      writer->Close(false, nullptr);
      return brevError(e, Sprintf("could not finish file %v", target));
    }
  }
  const bool moveIntoPlace = c.rename;
  const bool createEmpty = written == 0;
  // A whole download leaves exactly the object's bytes, also over a longer file.
  if (whole) writer->setSizeAtClose(written);
  // A stamp must not outlive the bytes it names: they reach stable storage first.
  writer->setSyncAtClose(c.setetag);
  if (Err e = writer->Close(createEmpty, c.cfile)) {
    if (dynamic_cast<const BrevError*>(e.get()) != nullptr) return e;
    return storeError(e, Sprintf("failed closing the writer for file %v", target));
  }

  DownloadEnd end;
  end.dataPath = moveIntoPlace ? target : c.filePath;
  end.dirFd = dirFd;
  end.moveIntoPlace = moveIntoPlace;
  end.turnHeld = inPlaceTurn.has_value();
  if (writer->finalStatus()) {
    end.written = snapshotOfFileStatus(*writer->finalStatus());
  } else if (Err e = readEntrySnapshot(end.dataPath, dirFd, &end.written)) {
    return brevError(e, Sprintf("could not open file %v", end.dataPath));
  }
  // The stamp names the version the entry was made from, or nothing.
  const std::string expectedEtag = entryVersion ? entryVersion->etag : std::string();
  auto stamp = [&](const StampTarget& t, bool turnHeld) {
    return setETagAndFileTimeFrom(c, t, answer, expectedEtag, turnHeld);
  };
  std::function<Err(const std::string&)> apply;
  if (c.acl && c.prefetchMeta) {
    apply = [&](const std::string& path) {
      return applyObjectMetadata(c, conn, path, dirFd, answer);
    };
  }
  if (Err e = finishDownload(c, end, stamp, apply, &temp)) return e;
  if (moveIntoPlace && c.cfile != nullptr && c.cfile->file.valid() && c.cfile->path == target) {
    c.cfile->path = c.filePath;
  }
  if (first != nullptr) first->fetched = true;
  return nullptr;
}

}  // namespace

}  // namespace bf
