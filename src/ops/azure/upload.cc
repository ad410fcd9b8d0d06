#include "src/ops/azure/upload.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/attr_collectors.h"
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

// Reads the open file from its start for the block upload. Every read checks the file's size
// (CheckedFileBody); the commit waits for the check that the file is still the snapshot's.
azure::UploadReader checkedFileReader(int fd, const std::string& path, int64_t size) {
  auto body = std::make_shared<CheckedFileBody>(fd, path, size);
  auto offset = std::make_shared<int64_t>(0);
  return [body, offset, size](char* buf, size_t cap, size_t* got) -> Err {
    *got = 0;
    if (*offset >= size) return nullptr;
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
// block list, or the metadata of the metadata-only update), named by its ETag: the stamp step
// refuses properties that name another ETag (the blob was replaced since the commit) and a path
// that no longer names the entry that was read.
Err stampCommittedBlob(const config& c, AzureConnection& conn, const std::string& etag,
                       const EntrySnapshot& read) {
  if (!c.setetag) return nullptr;
  StampTarget t;
  t.path = c.filePath;
  t.entry = read;
  return azSetETagAndFileTime(c, conn, t, etag);
}

// The unchanged-data check. *done is set when the request ends here; the returned error is then
// its outcome.
Err tryUnchangedData(const config& c, AzureConnection& conn, AzUploadState& u, bool* done) {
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
  if (u.entry.isFile() && props.contentLength != u.entry.st.st_size) {
    Debuglog(log, "upload: file size %v differs from blob length %v", u.entry.st.st_size,
             props.contentLength);
    return nullptr;
  }
  *done = true;
  putFileProperties(collectParamsOf(c), u.entry.st, &u.md);
  if (!u.largeBuffer && azFileMetaDataMatch(c, u.entry.st, &u.md, props.metadata)) return nullptr;
  // Same data; without -tagforge or -acl the metadata is not this request's business.
  if (!wantsAttributes(c)) return nullptr;
  // The metadata describe the entry as read at the start; they go to the blob only while the
  // path still names that entry, unchanged.
  if (Err e = checkEntryUnchanged(c.filePath, AT_FDCWD, u.entry)) return uploadFailure(c, e);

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
  if (Err e = stampCommittedBlob(c, conn, etag, u.entry)) return e;
  Errorlog(log, "update only metadata for object: %v", c.objectName);
  return nullptr;
}

// Sends the body as the block blob. *fd receives the opened file (for the file slot), *etag the
// committed blob's ETag.
Err sendBody(const config& c, AzureConnection& conn, const AzUploadState& u, UniqueFd* fd,
             std::string* etag) {
  azure::UploadOptions opts;
  opts.blockSize = c.partSizeKib * 1024;
  opts.maxInFlight = static_cast<int>(std::min<int64_t>(u.blocksInFlight, 1 << 16));
  opts.metadata = azure::Metadata(u.md.begin(), u.md.end());
  // The commit waits for the check that the path still names the entry read at the start,
  // unchanged, and that an opened file was not rewritten while it was read.
  opts.beforeCommit = [&]() -> Err {
    if (Err e = checkEntryUnchanged(c.filePath, AT_FDCWD, u.entry)) return e;
    return *fd ? checkDescriptorUnchanged(fd->get(), c.filePath, u.entry) : nullptr;
  };
  azure::UploadReader reader;
  if (u.isLink || u.isDir) {
    reader = azure::AzureContext::stringReader(linkOrDirBody(u.entry));
  } else {
    Err e = openUploadFile(c.filePath, u.entry, fd);
    if (e && findAs<FileChangedError>(e)) {
      return uploadFailure(c, e);
    }
    if (e) return brevError(e, Sprintf("azUpload: Unable to open file %v", c.filePath));
    reader = checkedFileReader(fd->get(), c.filePath, u.entry.st.st_size);
  }
  Err err = conn.az->client->uploadStream(c.bucketName, c.objectName, reader, opts, etag);
  if (err) return uploadFailure(c, err);
  return nullptr;
}

}  // namespace

bool azFileMetaDataMatch(const config& c, const struct stat& st, meta::MetadataMap* fileMap,
                         const azure::Metadata& blobMeta) {
  return metadataMapsMatch(c, st, fileMap, blobMeta, {kAzAtime, kAzMtime}, "azFileMetaDataMatch");
}

Err azUploadMetadataObject(const config& c, AzureConnection& conn, const std::string& blobName,
                           const std::string& attrBuffer) {
  const std::string name = meta::metadataObjectName(blobName);
  Err e = conn.az->client->uploadStream(c.bucketName, name,
                                        azure::AzureContext::stringReader(attrBuffer), {});
  Debuglog(c.elogInfo.get(), "azUploadMetadataObject: Uploaded metadata for file %v", name);
  if (e) return storeError(e, Sprintf("Unable to upload metadata object %v", name));
  return nullptr;
}

Err azUpload(const config& c, AzureConnection& conn) {
  const ErrorLogInfo* log = c.elogInfo.get();
  Errorlog(log, "azUpload enter");
  AzUploadState u;
  if (Err e = gatherUploadSubject(c, "azUpload", meta::kAzureSymlink, &u)) return e;
  // The block count rule is the S3 part rule without the -gcs variant.
  u.blocksInFlight =
      uploadPartPlan(u.entry.st.st_size, c.maxUploadParts, c.partSizeKib, false).maxParts;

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
    if (!err) err = stampCommittedBlob(c, conn, etag, u.entry);
    Debuglog(log, "Uploaded file done %v err %v", c.filePath, err);
  }
  if (fd) releaseUploadFile(c, std::move(fd));
  return err;
}

}  // namespace bf
