#include "src/ops/azure/rename.h"

#include <optional>
#include <string>

#include "src/errors/transfer_error.h"
#include "src/fsside/metadata_schema.h"
#include "src/log/errorlog.h"
#include "src/ops/azure/copy.h"
#include "src/ops/azure/stamping.h"
#include "src/ops/azure/upload.h"
#include "src/ops/common/rename_paths.h"
#include "src/ops/common/stamp_step.h"
#include "src/request/operations.h"
#include "src/util/gofmt.h"

namespace bf {
namespace {

// Deletes a metadata blob; a missing one is no error, any other failure is only logged.
void deleteMetadataBlob(const config& c, AzureConnection& conn, const std::string& name) {
  Err e = conn.az->client->deleteBlob(c.bucketName, meta::metadataObjectName(name));
  if (e && !IsAZObjNotFoundErr(e)) Errorlog(c.elogInfo.get(), errText(e));
}

// Copies the metadata blob of src to the name of dst (copied and awaited), before anything of
// the source is deleted, so that no blob ever names a metadata blob that is gone. A source
// without a metadata blob has nothing to copy.
Err copyMetadataBlob(const config& c, AzureConnection& conn, const std::string& src,
                     const std::string& dst) {
  const std::string from = meta::metadataObjectName(src);
  const std::string to = meta::metadataObjectName(dst);
  azure::CopyStart start;
  if (Err e = azStartCopy(c, conn, from, nullptr, to, {}, &start)) {
    if (!IsAZObjNotFoundErr(e)) {
      // The misspelling is part of the message the file system's callers match: keep it.
      return storeError(e, Sprintf("Unable to copy metadata objet during rename %v", src));
    }
  } else if (Err e = azAwaitCopy(c, conn, to, start)) {
    return storeError(e, Sprintf("Unable to copy metadata object %v to %v", from, to));
  }
  return nullptr;
}

// A rename whose source blob is gone while its target exists: an earlier run of the same rename
// was stopped after it deleted the source. What that run left is finished and the rename
// succeeds: the target gets its metadata blob (this run's fresh buffer when there is one, else a
// copy of the source's, when it is still there), and the old one goes. The renamed file is not
// stamped, as nothing here shows that the target holds its bytes. *finished tells whether this
// was the case.
Err finishInterruptedRename(const config& c, AzureConnection& conn, const std::string& src,
                            const std::string& dst, const std::optional<std::string>& attrBuffer,
                            bool* finished) {
  *finished = false;
  azure::BlobProperties target;
  if (conn.az->client->getBlobProperties(c.bucketName, dst, &target)) return nullptr;
  Debuglog(c.elogInfo.get(),
           "rename: object %v is gone and %v exists: finishing an earlier rename of it", src, dst);
  if (attrBuffer) {
    if (Err e = azUploadMetadataObject(c, conn, dst, *attrBuffer)) return e;
  } else if (Err e = copyMetadataBlob(c, conn, src, dst)) {
    return e;
  }
  deleteMetadataBlob(c, conn, src);
  *finished = true;
  return nullptr;
}

}  // namespace

Err azRename(const config& c, AzureConnection& conn) {
  const ErrorLogInfo* log = c.elogInfo.get();
  Debuglog(log, "rename: enter");
  Debuglog(log, "rename: object %v to  %v for file %v", c.objectName, c.targetObjectName,
           c.filePath);
  const RenamePlan plan = planRename(c);
  const bool uploadAttrs = plan.uploadAttrs;
  const bool freshMetadata = plan.freshMetadata;
  const std::string src = c.objectName;
  const std::string dst = uploadAttrs ? c.objectName : c.targetObjectName;

  // The entry the stamp goes to, read once at the start: the stamp lands only while the path
  // still names it, unchanged. A rename whose renamed file cannot be read stamps nothing.
  const std::optional<std::string>& entryPath = plan.entryPath;
  RenameSubject subject;
  if (Err e = readRenameSubject(c, plan, &subject)) return e;
  const meta::MetadataMap& metadata = subject.metadata;
  const std::optional<std::string>& attrBuffer = subject.attrBuffer;
  const EntrySnapshot& entry = subject.entry;
  const bool entryRead = subject.entryRead;

  // The copy and the deletion of the old blob are pinned to the version seen here: a blob
  // replaced since is neither copied nor deleted (the service refuses both with 412), so a rename
  // never removes data it did not copy, and upload-attrs never gives another writer's data the
  // cached file's attributes. The copy names the version by ETag and Last-Modified; the deletion
  // by ETag alone, which is enough on this store (every write of a blob, the same bytes again
  // included, gives it a new ETag) and is the one condition that counts there: HTTP has a server
  // ignore If-Unmodified-Since beside If-Match, and Azurite does.
  const auto& client = *conn.az->client;
  azure::BlobProperties source;
  if (Err e = client.getBlobProperties(c.bucketName, src, &source)) {
    if (!uploadAttrs && IsAZObjNotFoundErr(e) && dst != src) {
      bool finished = false;
      if (Err fe = finishInterruptedRename(c, conn, src, dst, attrBuffer, &finished)) return fe;
      if (finished) return nullptr;
    }
    return storeError(e, Sprintf("Unable to copy object %v to %v", src, dst));
  }
  // Fresh metadata describe the entry as read: they go to the blob only while the path still
  // names it, unchanged.
  if (freshMetadata) {
    if (Err e = checkEntryUnchanged(*entryPath, AT_FDCWD, entry)) {
      return entryChangedError(e, *entryPath);
    }
    // The object keeps its body: metadata of an entry of another kind would mix two entries.
    if (!entryFitsObject(entry, versionOf(source), src.ends_with('/'), true)) {
      return entryChangedError(std::make_shared<FileChangedError>(
                                   *entryPath, "an entry of another kind than object " + src),
                               *entryPath);
    }
  }
  azure::CopyStart start;
  if (Err e = azStartCopy(c, conn, src, &source, dst,
                          azure::Metadata(metadata.begin(), metadata.end()), &start)) {
    return storeError(e, Sprintf("Unable to copy object %v to %v", src, dst));
  }
  if (attrBuffer) {
    // Written straight to the metadata blob of the new blob's name (for upload-attrs, the blob's
    // own); an object that names a metadata blob it does not have is a failure.
    if (Err e = azUploadMetadataObject(c, conn, dst, *attrBuffer)) return e;
  } else if (uploadAttrs) {
    deleteMetadataBlob(c, conn, src);
  }
  // The copy must have reached "success" before the old blob goes, and before a stamp claims
  // that the cached file matches the blob (upload-attrs stamps the copy itself).
  if (Err e = azAwaitCopy(c, conn, dst, start)) {
    return storeError(e, Sprintf("Unable to copy object %v to %v", src, dst));
  }

  // The stamp names the copy's version, and goes only to the entry read at the start, when it can
  // hold the blob's bytes at all. A copy that completed at once gave the destination's final
  // ETag; one that was pending at first is not checked. A failure is only logged.
  auto stampRenamed = [&]() {
    if (!c.setetag) return;
    if (!entryRead || !entryFitsObject(entry, versionOf(source), dst.ends_with('/'), false)) {
      Debuglog(log, "rename: failed to set etag %v",
               Sprintf("%v is not an entry that holds object %v", entryPath.value_or(""), dst));
      return;
    }
    const bool copiedAtOnce = start.copyStatus == "success";
    StampTarget t;
    t.path = *entryPath;
    t.entry = entry;
    t.objectName = dst;
    if (Err e = azSetETagAndFileTime(c, conn, t, copiedAtOnce ? start.etag : std::string()))
      Debuglog(log, "rename: failed to set etag %v", e);
  };
  if (uploadAttrs) {
    stampRenamed();
    return nullptr;
  }
  // Nothing is deleted before the new name has everything: the metadata blob (unless the new
  // blob's own was written above) and the renamed file's stamp. A rename stopped before the
  // deletion is done again whole; one stopped after it has nothing left to do but tidy up.
  if (!attrBuffer) {
    if (Err e = copyMetadataBlob(c, conn, src, dst)) return e;
  }
  if (renamedFileStamped(c, plan)) stampRenamed();
  if (Err e = client.deleteBlob(c.bucketName, src, source.etag)) {
    return storeError(e, Sprintf("Unable to delete object %v", src));
  }
  Debuglog(log, "rename: Deleted old object %v from before renaming %v", src, plan.oldPath);
  deleteMetadataBlob(c, conn, src);
  return nullptr;
}

}  // namespace bf
