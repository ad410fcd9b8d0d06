#include "src/ops/s3/rename.h"

#include <sys/stat.h>

#include <charconv>
#include <optional>

#include "src/errors/store_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/attr_collectors.h"
#include "src/log/errorlog.h"
#include "src/ops/common/collect_params.h"
#include "src/ops/common/rename_paths.h"
#include "src/ops/common/stamp_step.h"
#include "src/ops/s3/copy.h"
#include "src/ops/s3/stamping.h"
#include "src/ops/s3/upload_metadata.h"
#include "src/platform/s3/s3_client.h"
#include "src/request/operations.h"
#include "src/util/gofmt.h"

namespace bf {

namespace {

std::optional<int64_t> parseInt64(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// ifMatch: the ETag the object must still have to be deleted, or empty.
Err deleteKey(S3Connection& conn, const std::string& bucket, const std::string& key,
              const std::string& ifMatch = {}) {
  ObjectKeyInput in;
  in.bucket = bucket;
  in.key = key;
  return conn.s3->deleteObject(in, ifMatch);
}

// Deletes a metadata object; a missing one is no error, any other failure is only logged.
void deleteMetadataObject(const config& c, S3Connection& conn, const std::string& key) {
  Err e = deleteKey(conn, c.bucketName, meta::metadataObjectName(key));
  if (e && !IsObjNotFoundErr(e)) Errorlog(c.elogInfo.get(), errText(e));
}

// The block identifier a first-block object records, or "".
std::string blockUidOf(const ObjectInfo& info) {
  auto it = info.metadata.find(meta::kCanonBlockUid);
  return it == info.metadata.end() ? std::string() : it->second;
}

// Segmented mode: an object that already stands under the new first-block name leaves block
// objects "<n>-<its block UID>" behind; they are removed before the rename takes the name,
// unless they are the source's own blocks (a rename tried again after its copy went through).
// Every failure here is ignored.
void cleanupEarlierTarget(const config& c, S3Connection& conn, const std::string& dstKey,
                          const std::string& srcBlockUid) {
  const ErrorLogInfo* log = c.elogInfo.get();
  ObjectInfo info;
  if (conn.s3->headObject({c.bucketName, dstKey}, &info)) {
    Debuglog(log, "rename (chunky): no prior target object found, nothing to clean up.");
    return;
  }
  Debuglog(log, "rename (chunky): prior target object found, start cleanup.");
  int64_t size = 0;
  if (auto it = info.metadata.find(meta::kCanonSize); it != info.metadata.end()) {
    Debuglog(log, "rename (chunky): object metadata file size: %v ", it->second);
    if (auto v = parseInt64(it->second)) {
      size = *v;
    } else {
      Debuglog(log, "rename (chunky): error converting size: %v", it->second);
    }
  }
  Debuglog(log, "rename (chunky): length: %v ", size);
  std::string blockUid;
  if (auto it = info.metadata.find(meta::kCanonBlockUid); it != info.metadata.end()) {
    blockUid = it->second;
    Debuglog(log, "rename (chunky): object metadata blockUID: %v ", blockUid);
  }
  Debuglog(log, "rename (chunky): blockUID: %v ", blockUid);
  if (!blockUid.empty() && blockUid == srcBlockUid) {
    Debuglog(log, "rename (chunky): the prior target's blocks are the source's own, kept.");
    return;
  }
  // Without a block UID no block object can be named; "<n>-" would hit unrelated names.
  const int64_t last = blockUid.empty() ? 0 : meta::lastBlockNumber(size, c.partSizeKib * 1024);
  Debuglog(log, "rename (chunky): length: %v; blockStart: %v; blockEnd: %v", size, 1, last);
  // The recorded size comes from the store and may be anything (a value near 2^63 would mean
  // trillions of requests). Block objects are written one after another from block 1, so the
  // cleanup goes on only while the next block exists: the work is bounded by the blocks that are
  // really there, whatever the size says.
  for (int64_t n = 1; n <= last; ++n) {
    const std::string name = meta::blockObjectName(n, blockUid);
    Debuglog(log, "rename (chunky): block %v; objectName: %v", n, name);
    ObjectInfo block;
    if (Err e = conn.s3->headObject({c.bucketName, name}, &block)) {
      Debuglog(log, "rename (chunky): block %v not found (%v), cleanup ends", n, e);
      break;
    }
    (void)deleteKey(conn, c.bucketName, name);
  }
  Debuglog(log, "rename (chunky): prior target object cleanup complete.");
}

// A HeadObject of a key that does not exist (its answer has no body, so no "NoSuchKey" code).
bool isMissing(const Err& e) {
  const S3Error* s3 = findAs<S3Error>(e);
  return s3 != nullptr && (s3->code() == "NoSuchKey" || s3->httpStatus() == 404);
}

// Copies the metadata object of srcKey to dstKey's name, before anything of the source is
// deleted, so that no object ever names a metadata object that is gone. A source without one has
// nothing to move.
Err copyMetadataObject(const config& c, S3Connection& conn, const std::string& srcKey,
                       const std::string& dstKey) {
  CopyObjectInput in;
  in.bucket = c.bucketName;
  in.key = meta::metadataObjectName(dstKey);
  in.sourceBucket = c.bucketName;
  in.sourceKey = meta::metadataObjectName(srcKey);
  if (Err e = conn.s3->copyObject(in, nullptr); e && !IsObjNotFoundErr(e)) {
    // The misspelling is part of the message the file system's callers match: keep it.
    return storeError(e, Sprintf("rename: Unable to copy metadata objet during rename %v", srcKey));
  }
  return nullptr;
}

// The last steps of a rename, after the metadata object moved and the renamed file was stamped:
// the old object goes, then the old metadata object. The old object is deleted only while it is
// still the version that was copied (`copied`, the HEAD answer the copy was pinned to): it is
// looked at again first, by ETag and Last-Modified (the same bytes written back since are
// another version, which may differ in metadata), and the deletion names the ETag. One replaced
// since then is new data that exists nowhere else: it stays, and the rename fails.
Err retireOldObject(const config& c, S3Connection& conn, const std::string& oldPath,
                    const std::string& srcKey, const ObjectInfo& copied) {
  if (Err e = checkCopySourceUnchanged(*conn.s3, "rename", c.bucketName, srcKey, copied)) return e;
  if (Err e = deleteKey(conn, c.bucketName, srcKey, copied.etag)) {
    return storeError(e, Sprintf("rename: Unable to delete object %v", srcKey));
  }
  Debuglog(c.elogInfo.get(), "rename: Deleted old object %v from before renaming %v", srcKey,
           oldPath);
  deleteMetadataObject(c, conn, srcKey);
  return nullptr;
}

// A rename whose source is gone while its target exists: an earlier run of the same rename was
// stopped after it deleted the source. What that run left is finished and the rename succeeds:
// the target gets its metadata object (the fresh buffer of this run when there is one, else the
// source's, which still exists when the run stopped before it moved it), and the old one goes.
// The renamed file is not stamped, as nothing here shows that the target holds its bytes.
// *finished tells whether this was the case.
Err finishInterruptedRename(const config& c, S3Connection& conn, const std::string& srcKey,
                            const std::string& dstKey, const std::optional<std::string>& attrBuffer,
                            bool* finished) {
  *finished = false;
  ObjectInfo target;
  if (conn.s3->headObject({c.bucketName, dstKey}, &target)) return nullptr;
  Debuglog(c.elogInfo.get(),
           "rename: object %v is gone and %v exists: finishing an earlier rename of it", srcKey,
           dstKey);
  if (attrBuffer) {
    if (Err e = uploadMetadataObject(c, conn.s3, dstKey, *attrBuffer)) return e;
  } else if (Err e = copyMetadataObject(c, conn, srcKey, dstKey)) {
    return e;
  }
  deleteMetadataObject(c, conn, srcKey);
  *finished = true;
  return nullptr;
}

}  // namespace

Err rename(const config& c, S3Connection& conn) {
  const ErrorLogInfo* log = c.elogInfo.get();
  Debuglog(log, "rename: enter");
  const RenamePlan plan = planRename(c);
  const std::string& oldPath = plan.oldPath;
  const bool segmented = c.mode == "segmented";
  const bool uploadAttrs = plan.uploadAttrs;
  const bool freshMetadata = plan.freshMetadata;
  const std::string srcKey = segmented ? meta::firstBlockName(c.objectName) : c.objectName;
  std::string dstKey = segmented ? meta::firstBlockName(c.targetObjectName) : c.targetObjectName;
  Debuglog(log, "rename: object %v to  %v for file %v", srcKey, dstKey, c.filePath);
  if (uploadAttrs) dstKey = srcKey;

  // The entry the stamp goes to, read once at the start: the stamp lands only while the path
  // still names it, unchanged. A rename whose renamed file cannot be read stamps nothing.
  const std::optional<std::string>& entryPath = plan.entryPath;
  RenameSubject subject;
  if (Err e = readRenameSubject(c, plan, &subject)) return e;
  meta::MetadataMap& metadata = subject.metadata;
  const std::optional<std::string>& attrBuffer = subject.attrBuffer;
  const EntrySnapshot& entry = subject.entry;
  const bool entryRead = subject.entryRead;

  ObjectInfo info;
  if (Err e = conn.s3->headObject({c.bucketName, srcKey}, &info)) {
    if (!uploadAttrs && isMissing(e) && dstKey != srcKey) {
      bool finished = false;
      if (Err fe = finishInterruptedRename(c, conn, srcKey, dstKey, attrBuffer, &finished)) {
        return fe;
      }
      if (finished) return nullptr;
    }
    return storeError(e, Sprintf("rename: Failed to get details for object: %s", srcKey));
  }
  if (!uploadAttrs && segmented) cleanupEarlierTarget(c, conn, dstKey, blockUidOf(info));
  Debuglog(log, "rename : Found object to be renamed.");
  Debuglog(log, "rename : object length: %v ", info.contentLength);
  if (!freshMetadata) metadata = info.metadata;

  // Fresh metadata describe the entry as read: they go to the object only while the path still
  // names it, unchanged.
  if (freshMetadata) {
    if (Err e = checkEntryUnchanged(*entryPath, AT_FDCWD, entry)) {
      return entryChangedError(e, *entryPath);
    }
    // The object keeps its body: metadata of an entry of another kind would mix two entries.
    if (!entryFitsObject(entry, versionOf(info), srcKey.ends_with('/'), true)) {
      return entryChangedError(std::make_shared<FileChangedError>(
                                   *entryPath, "an entry of another kind than object " + srcKey),
                               *entryPath);
    }
  }
  std::string copied;
  if (Err e = multiPartCopy(c, conn, c.bucketName, srcKey, c.bucketName, info, dstKey, metadata, {},
                            &copied)) {
    return storeError(e, Sprintf("rename: Unable to copy object %v to %v", srcKey, dstKey));
  }
  // A large buffer goes straight to the metadata object of the new object's name (for
  // upload-attrs, the object's own), so that object and metadata object stay together also when
  // the rename ends early below.
  if (attrBuffer) {
    const std::string owner = uploadAttrs ? c.objectName : dstKey;
    if (Err e = uploadMetadataObject(c, conn.s3, owner, *attrBuffer)) {
      return storeError(
          e, Sprintf("rename: Unable to upload metadata object %v to %v", srcKey, dstKey));
    }
  } else if (uploadAttrs) {
    deleteMetadataObject(c, conn, c.objectName);
  }

  // The stamp names the copy's version, checked when the stamped object is the one copied (not
  // so for the first block of a segmented object rewritten in place), and goes only to the entry
  // read at the start, when it can hold the object's bytes at all. A failure is only logged.
  // stamped: the object the stamp names (the target of a rename, the object of upload-attrs).
  auto stampRenamed = [&](const std::string& stamped) {
    if (!c.setetag) return;
    if (!entryRead || !entryFitsObject(entry, versionOf(info), dstKey.ends_with('/'), segmented)) {
      Debuglog(log, "rename: failed to set etag %v",
               Sprintf("%v is not an entry that holds object %v", entryPath.value_or(""), dstKey));
      return;
    }
    StampTarget t;
    t.path = *entryPath;
    t.entry = entry;
    t.objectName = stamped;
    if (Err e = setETagAndFileTime(c, conn, t, stamped == dstKey ? copied : std::string()))
      Debuglog(log, "rename: failed to set etag %v", e);
  };
  if (uploadAttrs) {
    stampRenamed(c.objectName);
    return nullptr;
  }
  struct stat st;
  if (c.pMode == 11 && ::lstat(oldPath.c_str(), &st) == 0) {
    // The file under the old name will be uploaded again; its object stays.
    Debuglog(log, "rename: file is recreated and will be uploaded later: %v", oldPath);
    return nullptr;
  }
  // Nothing is deleted before the new name has everything: the metadata object (unless the new
  // object's own was written above) and the renamed file's stamp. A rename stopped before the
  // deletion is done again whole; one stopped after it has nothing left to do but tidy up.
  if (!attrBuffer) {
    if (Err e = copyMetadataObject(c, conn, srcKey, dstKey)) return e;
  }
  if (renamedFileStamped(c, plan)) stampRenamed(dstKey);
  return retireOldObject(c, conn, oldPath, srcKey, info);
}

}  // namespace bf
