#include "src/ops/s3/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "src/errors/store_errors.h"
#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/attr_collectors.h"
#include "src/fsside/cache_path_turn.h"
#include "src/log/errorlog.h"
#include "src/ops/common/collect_params.h"
#include "src/ops/common/metadata_match.h"
#include "src/ops/common/upload_body.h"
#include "src/ops/common/upload_plan.h"
#include "src/ops/common/upload_subject.h"
#include "src/ops/s3/copy.h"
#include "src/ops/s3/stamping.h"
#include "src/ops/s3/upload_metadata.h"
#include "src/platform/s3/body_sources.h"
#include "src/platform/s3/etag_digest.h"
#include "src/platform/s3/managed_upload.h"
#include "src/platform/s3/write_condition.h"
#include "src/util/gofmt.h"
#include "src/util/inode_match.h"
#include "src/util/unique_fd.h"

namespace bf {
namespace {

// What one upload works with, gathered before anything is sent.
struct UploadState : UploadSubject {
  UploadPartPlan plan;
  // The object as the unchanged-data check (-E) found it: the new object is written on the
  // condition that it is still that version (or, when there was none, that there is none). An
  // upload without -E looks at nothing first and writes unconditionally.
  WriteCondition condition;
};

// What a file body is, for resuming its upload: any change of its bytes changes one of these.
std::string resumeIdentityOf(const UploadState& u) {
  if (u.isLink || u.isDir) return {};
  const struct stat& st = u.entry.st;
  return Sprintf("dev %v ino %v size %v mtime %v.%v ctime %v.%v", st.st_dev, st.st_ino, st.st_size,
                 st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// A failed transfer: file-side when reading the cached file failed, store-side otherwise.
Err uploadFailure(const config& c, const Err& e) {
  Err cause = e;
  if (auto* mp = findAs<MultipartUploadError>(e)) cause = mp->cause();
  std::string msg = Sprintf("Unable to upload object %v", c.objectName);
  for (Err cur = cause; cur; cur = cur->unwrap()) {
    if (dynamic_cast<const PathError*>(cur.get()) ||
        dynamic_cast<const FileChangedError*>(cur.get())) {
      return brevError(cur, msg);
    }
  }
  return storeError(cause, msg);
}

// A body that the store refused for its Content-MD5, or whose ETag was not its digest.
bool refusedForItsDigest(const Err& e) {
  if (findAs<ContentMismatchError>(e)) return true;
  const S3Error* s3 = findAs<S3Error>(e);
  return s3 && s3->code() == "BadDigest";
}

// Stamps the cached file with the uploaded object's version. The time needs a HeadObject; the
// stamp step refuses an answer that names another ETag than the upload's own (someone replaced
// the object in between) and a path that no longer names the entry that was read.
Err stampUploaded(const config& c, S3Connection& conn, const std::string& uploadedEtag,
                  const EntrySnapshot& read) {
  if (!c.setetag) return nullptr;
  StampTarget t;
  t.path = c.filePath;
  t.entry = read;
  return setETagAndFileTime(c, conn, t, uploadedEtag);
}

// The unchanged-data check. *done is set when the request is finished here (nothing to send, or
// the metadata-only update ran); the returned error is then the request's outcome.
Err tryUnchangedData(const config& c, S3Connection& conn, UploadState& u, bool* done) {
  *done = false;
  const ErrorLogInfo* log = c.elogInfo.get();
  ObjectInfo head;
  Err headErr = conn.s3->headObject({c.bucketName, c.objectName}, &head);
  u.condition = conditionFromHead(headErr, head);
  if (headErr || head.contentLength < 0) return nullptr;
  if (!fileEtagMatch(c, head.etag)) return nullptr;
  // A regular file whose size differs from the object's holds other data whatever the ETag says
  // (links and directories send a body of their own, not their size).
  if (u.entry.isFile() && head.contentLength != u.entry.st.st_size) {
    Debuglog(log, "upload: file size %v differs from object length %v", u.entry.st.st_size,
             head.contentLength);
    return nullptr;
  }
  if (!u.largeBuffer && fileMetaDataMatch(c, u.entry.st, &u.md, head.metadata)) {
    *done = true;
    return nullptr;
  }
  if (!wantsAttributes(c)) return nullptr;

  *done = true;
  Debuglog(log, "upload : object length: %v ", head.contentLength);
  putFileProperties(collectParamsOf(c), u.entry.st, &u.md);
  // The metadata describe the entry as read at the start; the copy gives them to the object only
  // while the path still names that entry, unchanged.
  if (Err e = checkEntryUnchanged(c.filePath, AT_FDCWD, u.entry)) {
    return uploadFailure(c, e);
  }
  // The copy is pinned to the version whose ETag matched (and to its Last-Modified): a replaced
  // object is never rewritten from its first bytes. The stamp names the copy's own version or none.
  std::string copied;
  if (Err e = multiPartCopy(c, conn, c.bucketName, c.objectName, c.bucketName, head, c.objectName,
                            u.md, {}, &copied)) {
    return storeError(e,
                      Sprintf("upload:Unable to copy object %v to %v", c.objectName, c.objectName));
  }
  if (u.largeBuffer) {
    if (Err e = uploadMetadataObject(c, conn.s3, c.objectName, *u.largeBuffer)) {
      return storeError(e, Sprintf("upload:Unable to upload metadata %v", c.objectName));
    }
  }
  if (Err e = stampUploaded(c, conn, copied, u.entry)) return e;
  Errorlog(log, "upload:update only metadata for object: %v", c.objectName);
  return nullptr;
}

// Sends the body. *etag receives the new object's ETag as the store answered it.
Err sendBody(const config& c, S3Connection& conn, const UploadState& u, std::string* etag) {
  UploadOptions opts;
  opts.partSize = u.plan.partSize;
  opts.maxUploadParts = u.plan.maxParts;
  ManagedUploader uploader(conn.s3, opts);
  UploadInput in;
  in.bucket = c.bucketName;
  in.key = c.objectName;
  in.metadata = Metadata(u.md.begin(), u.md.end());
  in.condition = u.condition;
  in.resumeIdentity = resumeIdentityOf(u);
  UploadOutput out;
  // What the multipart upload found of earlier ones, for the debug log.
  auto report = [&]() {
    const ErrorLogInfo* log = c.elogInfo.get();
    if (out.openUploadsError) {
      Debuglog(log, "upload: open uploads of %v not listed: %v", c.objectName,
               out.openUploadsError);
    }
    if (out.uploadsAborted > 0) {
      Debuglog(log, "upload: aborted %v open uploads of %v", out.uploadsAborted, c.objectName);
    }
    if (out.resumed) {
      Debuglog(log, "upload: resumed upload %v of %v: %v parts kept, %v parts sent", out.uploadId,
               c.objectName, out.partsKept, out.partsSent);
    }
  };

  // Every commit (the single PUT once its body is read, or the multipart upload's completion)
  // waits for the check that the path still names the entry read at the start, unchanged.
  auto pathUnchanged = [&]() { return checkEntryUnchanged(c.filePath, AT_FDCWD, u.entry); };
  if (u.isLink || u.isDir) {
    MemoryBody body(linkOrDirBody(u.entry));
    in.body = &body;
    in.size = body.size();
    in.beforeCommit = pathUnchanged;
    Err e = uploader.upload(in, &out);
    report();
    if (e) return uploadFailure(c, e);
    *etag = out.etag;
    return nullptr;
  }

  // A file (never a link); the file opened must be the one whose status planned the upload.
  UniqueFd fd;
  if (Err e = openUploadFile(c.filePath, u.entry, &fd)) {
    if (findAs<FileChangedError>(e)) return uploadFailure(c, e);
    return brevError(e, Sprintf("Could not open file %v", c.filePath));
  }
  Err err;
  {
    CheckedFileBody body(fd.get(), c.filePath, u.entry.st.st_size);
    in.body = &body;
    in.size = u.entry.st.st_size;
    // An upload of a file that changed while it was read, or whose path (by which the metadata
    // were read) names another entry now, is never committed.
    auto unchanged = [&]() -> Err {
      if (Err e = pathUnchanged()) return e;
      return checkDescriptorUnchanged(fd.get(), c.filePath, u.entry);
    };
    in.beforeCommit = unchanged;
    err = uploader.upload(in, &out);
    report();
    // A part larger than the uploader's buffer is read twice, for its digest and to send it, so
    // a file rewritten in between reaches the store other than its digest says: the change is
    // the cause to report, not the refusal.
    if (err && refusedForItsDigest(err)) {
      if (Err e = unchanged()) err = e;
    }
    // A change after the last read is caught here, before anything is stamped.
    if (!err) err = unchanged();
  }
  releaseUploadFile(c, std::move(fd));
  if (err) return uploadFailure(c, err);
  *etag = out.etag;
  return nullptr;
}

}  // namespace

Err upload(const config& c, S3Connection& conn) {
  const ErrorLogInfo* log = c.elogInfo.get();
  UploadState u;

  if (Err e = gatherUploadSubject(c, "upload", meta::kSymlink, &u)) return e;

  const int64_t size = u.entry.st.st_size;
  u.plan = uploadPartPlan(size, c.maxUploadParts, c.partSizeKib, c.gcs);
  Debuglog(log, "fileSize %v maxUploadParts %v partSize %v", size, u.plan.maxParts,
           u.plan.partSize);

  if (!u.isLink && !u.isDir && !c.eTag.empty()) {
    bool done = false;
    Err e = tryUnchangedData(c, conn, u, &done);
    if (done) return e;
  }

  if (Err e = prepareFullUpload(c, &u)) return e;

  std::string etag;
  if (Err e = sendBody(c, conn, u, &etag)) return e;
  Debuglog(log, "Uploaded file %v", c.filePath);

  if (u.largeBuffer) {
    if (Err e = uploadMetadataObject(c, conn.s3, c.objectName, *u.largeBuffer)) return e;
  }
  return stampUploaded(c, conn, etag, u.entry);
}

bool fileMetaDataMatch(const config& c, const struct stat& st, meta::MetadataMap* fileMap,
                       const Metadata& objectMeta) {
  return metadataMapsMatch(c, st, fileMap, objectMeta, {meta::kAtime, meta::kMtime},
                           "fileMetaDataMatch");
}

}  // namespace bf
