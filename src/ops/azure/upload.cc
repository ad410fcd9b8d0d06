#include "src/ops/azure/upload.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/attr_collectors.h"
#include "src/fsside/cache_path_turn.h"
#include "src/log/errorlog.h"
#include "src/ops/azure/stamping.h"
#include "src/ops/common/collect_params.h"
#include "src/ops/common/metadata_match.h"
#include "src/ops/common/upload_body.h"
#include "src/ops/common/upload_plan.h"
#include "src/ops/common/upload_subject.h"
#include "src/util/gofmt.h"
#include "src/util/inode_match.h"
#include "src/util/unique_fd.h"

namespace bf {
namespace {

constexpr char kAzAtime[] = "zel_atime";
constexpr char kAzMtime[] = "zel_mtime";

struct AzUploadState : UploadSubject {
  int64_t blocksInFlight = 1;
};

bool wantsAttributes(const config& c) { return c.tagforge || c.acl; }

// Reads the open file from its start for the block upload. Every read checks the file's size
// (CheckedFileBody); the end of the body is reported only after a last check that the file is
// still the one planned, with the same size and modification time, so that a file rewritten
// while it was read never gets its block list committed.
azure::UploadReader checkedFileReader(int fd, const std::string& path, const struct stat& st) {
  auto body = std::make_shared<CheckedFileBody>(fd, path, st.st_size);
  auto offset = std::make_shared<int64_t>(0);
  return [body, offset, fd, path, st](char* buf, size_t cap, size_t* got) -> Err {
    *got = 0;
    if (*offset >= st.st_size) return checkFileUnchanged(fd, path, st);
    if (Err e = body->ReadAt(buf, cap, *offset, got)) return e;
    *offset += static_cast<int64_t>(*got);
    return nullptr;
  };
}

// A failed upload: the store-side failure of the request, whatever the cause (a file that
// changed while it was read included).
Err uploadFailure(const config& c, const Err& e) {
  return storeError(e, Sprintf("Unable to upload object %v ", c.objectName));
}

// With -setetag, stamps the cached file with the blob version this upload wrote (a committed
// block list, or the metadata of the metadata-only update), named by its ETag. The stamp comes
// from the same properties answer that shows the blob still has the committed ETag, so no other
// writer's version can be stamped; a blob replaced since the commit leaves the cached file
// unstamped and fails the request. The stamp goes to the path, so the path must still name the
// file that was read, from the check until the stamp is made (the path's turn, against a
// -rename download of this process).
Err stampCommittedBlob(const config& c, RequestConnection& conn, const std::string& etag,
                       const struct stat& read) {
  if (!c.setetag) return nullptr;
  azure::BlobProperties props;
  if (Err e = conn.az->client->getBlobProperties(c.bucketName, c.objectName, &props)) {
    return storeError(e, Sprintf("Unable to head object %v", c.filePath));
  }
  if (!etag.empty() && props.etag != etag) {
    return storeError(nullptr, Sprintf("azUpload: blob %v changed after the upload (ETag %v, "
                                       "uploaded %v); the file is not stamped",
                                       c.objectName, props.etag, etag));
  }
  CachePathTurn turn(c.filePath);
  if (Err e = checkPathUnchanged(c.filePath, read)) return uploadFailure(c, e);
  return azSetETagAndFileTimeFrom(c, props);
}

// The unchanged-data check. *done is set when the request ends here; the returned error is then
// its outcome.
Err tryUnchangedData(config& c, RequestConnection& conn, AzUploadState& u, bool* done) {
  *done = false;
  const ErrorLogInfo* log = c.elogInfo.get();
  const auto& client = *conn.az->client;
  azure::BlobProperties props;
  if (client.getBlobProperties(c.bucketName, c.objectName, &props) || props.contentLength == 0) {
    return nullptr;
  }
  if (!fileEtagMatch(c, props.etag)) return nullptr;
  // A regular file whose size differs from the blob's holds other data whatever the ETag says
  // (links and directories send a body of their own, not their size).
  if (S_ISREG(u.st.st_mode) && props.contentLength != u.st.st_size) {
    Debuglog(log, "upload: file size %v differs from blob length %v", u.st.st_size,
             props.contentLength);
    return nullptr;
  }
  *done = true;
  putFileProperties(collectParamsOf(c), u.st, &u.md);
  if (!u.largeBuffer && azFileMetaDataMatch(c, &u.md, props.metadata)) return nullptr;
  // Same data; without -tagforge or -acl the metadata is not this request's business.
  if (!wantsAttributes(c)) return nullptr;

  // Pinned to the version whose ETag and size matched: a blob replaced since keeps its own
  // metadata (the service refuses with 412) instead of taking this file's and its stamp.
  std::string etag;
  if (Err e =
          client.setBlobMetadata(c.bucketName, c.objectName,
                                 azure::Metadata(u.md.begin(), u.md.end()), props.etag, &etag)) {
    return storeError(e, Sprintf("Unable to copy object %v to %v", c.objectName, c.objectName));
  }
  if (u.largeBuffer) {
    if (Err e = azUploadMetadataObject(c, conn, c.objectName, *u.largeBuffer)) return e;
  }
  if (Err e = stampCommittedBlob(c, conn, etag, u.st)) return e;
  Errorlog(log, "update only metadata for object: %v", c.objectName);
  return nullptr;
}

// Sends the body as the block blob. *fd receives the opened file (for the file slot), *etag the
// committed blob's ETag.
Err sendBody(const config& c, RequestConnection& conn, const AzUploadState& u, UniqueFd* fd,
             std::string* etag) {
  const ErrorLogInfo* log = c.elogInfo.get();
  azure::UploadOptions opts;
  opts.blockSize = c.partSizeKib * 1024;
  opts.maxInFlight = static_cast<int>(std::min<int64_t>(u.blocksInFlight, 1 << 16));
  opts.metadata = azure::Metadata(u.md.begin(), u.md.end());
  azure::UploadReader reader;
  if (u.isLink || u.isDir) {
    std::string text;
    if (Err e = linkOrDirBody(c.filePath, u.st, &text)) {
      Errorlog(log, "azUpload: readlink failed: %v", e);
      if (findAs<FileChangedError>(e)) {
        return uploadFailure(c, e);
      }
      return e;  // not a TransferError: status 235
    }
    reader = azure::AzureContext::stringReader(std::move(text));
  } else {
    Err e = openUploadFile(c.filePath, u.st, fd);
    if (e && findAs<FileChangedError>(e)) {
      return uploadFailure(c, e);
    }
    if (e) return brevError(e, Sprintf("azUpload: Unable to open file %v", c.filePath));
    reader = checkedFileReader(fd->get(), c.filePath, u.st);
  }
  Err err = conn.az->client->uploadStream(c.bucketName, c.objectName, reader, opts, etag);
  // The block list is committed; a change since the last read must not be stamped, and the
  // path, by which the metadata were read, must still name the entry whose body was sent.
  if (!err && *fd) err = checkFileUnchanged(fd->get(), c.filePath, u.st);
  if (!err) err = checkPathUnchanged(c.filePath, u.st);
  if (err) return uploadFailure(c, err);
  return nullptr;
}

}  // namespace

bool azFileMetaDataMatch(const config& c, meta::MetadataMap* fileMap,
                         const azure::Metadata& blobMeta) {
  return metadataMapsMatch(c, fileMap, blobMeta, {kAzAtime, kAzMtime}, "azFileMetaDataMatch");
}

Err azUploadMetadataObject(const config& c, RequestConnection& conn, const std::string& blobName,
                           const std::string& attrBuffer) {
  const std::string name = meta::metadataObjectName(blobName);
  Err e = conn.az->client->uploadStream(c.bucketName, name,
                                        azure::AzureContext::stringReader(attrBuffer), {});
  Debuglog(c.elogInfo.get(), "azUploadMetadataObject: Uploaded metadata for file %v", name);
  if (e) return storeError(e, Sprintf("Unable to upload metadata object %v", name));
  return nullptr;
}

Err azUpload(config& c, RequestConnection& conn) {
  const ErrorLogInfo* log = c.elogInfo.get();
  Errorlog(log, "azUpload enter");
  AzUploadState u;
  if (Err e = gatherUploadSubject(c, "azUpload", meta::kAzureSymlink, &u)) return e;
  // The block count rule is the S3 part rule without the -gcs variant.
  u.blocksInFlight = uploadPartPlan(u.st.st_size, c.maxUploadParts, c.partSizeKib, false).maxParts;

  if (!u.isLink && !u.isDir && !c.eTag.empty()) {
    bool done = false;
    Err e = tryUnchangedData(c, conn, u, &done);
    if (done) return e;
  }

  if (Err e = prepareFullUpload(c, &u)) return e;

  UniqueFd fd;
  std::string etag;
  Err err = sendBody(c, conn, u, &fd, &etag);
  if (!err) {
    if (u.largeBuffer) err = azUploadMetadataObject(c, conn, c.objectName, *u.largeBuffer);
    if (!err) err = stampCommittedBlob(c, conn, etag, u.st);
    Debuglog(log, "Uploaded file done %v err %v", c.filePath, err);
  }
  if (fd) releaseUploadFile(c, std::move(fd));
  return err;
}

}  // namespace bf
