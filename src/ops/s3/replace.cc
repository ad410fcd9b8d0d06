#include "src/ops/s3/replace.h"

#include <optional>
#include <string>
#include <vector>

#include "src/errors/store_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/attr_collectors.h"
#include "src/fsside/metadata_schema.h"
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

// The name's elements between slashes, written as a list: "[a x]".
std::string elementsText(const std::string& name) {
  std::string out = "[";
  for (size_t start = 0;;) {
    const size_t slash = name.find('/', start);
    if (start > 0) out += ' ';
    out += name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out + "]";
}

// Deletes the objects directly under the first path element of `given` (first answer page
// only), except the copy's target. Each goes only while it is the version that was seen: the
// source the one that was copied (`copied`, its HEAD answer; null when nothing was copied), which
// is looked at again first (ETag and Last-Modified: the same bytes written back since are another
// version of their own), the others the one the listing gave. Returns the first failure.
Err deleteSiblings(const config& c, S3Connection& conn, const std::string& given,
                   const ObjectInfo* copied) {
  const ErrorLogInfo* log = c.elogInfo.get();
  const std::string first = given.substr(0, given.find('/'));
  Debuglog(log, "replace: listObject %v", first);
  ListObjectsV2Input in;
  in.bucket = c.bucketName;
  in.prefix = first + "/";
  in.delimiter = "/";
  Debuglog(log, "replace: InputlistObject %v",
           Sprintf("{Bucket: %q, Delimiter: %q, Prefix: %q}", in.bucket, in.delimiter, in.prefix));
  ListObjectsOutput page;
  if (Err e = conn.s3->listObjectsV2(in, &page)) {
    return storeError(e, Sprintf("replace: Unable to list objects for %v in bucket %v",
                                 elementsText(given), c.bucketName));
  }
  for (const ListedObject& obj : page.contents) {
    if (obj.key == c.targetObjectName) {
      Debuglog(log, "replace: keeping the copy's target %v", obj.key);
      continue;
    }
    Debuglog(log, "replace: deleting %v", obj.key);
    const bool source = obj.key == given && copied != nullptr;
    if (source) {
      if (Err e = checkCopySourceUnchanged(*conn.s3, "replace", c.bucketName, given, *copied)) {
        return e;
      }
    }
    const std::string& seen = source ? copied->etag : obj.etag;
    if (Err e = conn.s3->deleteObject({c.bucketName, obj.key, ""}, seen)) {
      return storeError(e, Sprintf("replace: unable to delete %v", obj.key));
    }
    Debuglog(log, "replace: deleted %v", Sprintf("{Bucket: %q, Key: %q}", c.bucketName, obj.key));
  }
  return nullptr;
}

}  // namespace

Err replace(const config& c, S3Connection& conn) {
  const ErrorLogInfo* log = c.elogInfo.get();
  Debuglog(log, "replace: enter");
  Debuglog(log, "replace: object %v to  %v for file %v", c.objectName, c.targetObjectName,
           c.filePath);
  const std::string given = c.objectName;

  // The metadata describe the entry as read here once: its attributes as the helpers give them
  // while the path still names it, its properties from the snapshot.
  meta::MetadataMap metadata;
  std::optional<std::string> attrBuffer;
  // The collection is the attribute update's: it reads the file system's own namespaces too (and
  // a single-request copy replaces the metadata, as for upload-attrs).
  CollectParams params = collectParamsOf(c);
  params.operation = "upload-attrs";
  EntrySnapshot entry;
  if (Err e = readEntrySnapshot(c.filePath, AT_FDCWD, &entry)) {
    Errorlog(log, "getFileProperties: %v", e);
    return brevError(e, Sprintf("Unable to exec stat on filepath %v", c.filePath));
  }
  if (Err e = getExtAttrs(params, &metadata, &attrBuffer)) {
    Debuglog(log, "replace: failed to get extattr for object %v from %v", c.objectName, c.filePath);
    return e;
  }
  if (Err e = checkEntryUnchanged(c.filePath, AT_FDCWD, entry)) {
    return entryChangedError(e, c.filePath);
  }
  putFileProperties(params, entry.st, &metadata);
  if (log != nullptr && log->VerboseFlag) {
    Debuglog(log, "replace: Metadata num keys %v len %v", metadata.size(),
             metadataTextLength(metadata));
  }

  ObjectInfo info;
  Err missing = conn.s3->headObject({c.bucketName, c.objectName}, &info);
  if (missing) {
    // The source gone while the target exists: an earlier run of this replace was stopped after
    // it deleted the source. What it left is finished (the other names' deletions, the source's
    // metadata object) and the replace succeeds.
    ObjectInfo target;
    if (c.fileSize != 0 && given != c.targetObjectName &&
        !conn.s3->headObject({c.bucketName, c.targetObjectName}, &target)) {
      Debuglog(log, "replace: object %v is gone and %v exists: finishing an earlier replace", given,
               c.targetObjectName);
      if (Err e = deleteSiblings(c, conn, given, nullptr)) return e;
      Err e = conn.s3->deleteObject({c.bucketName, meta::metadataObjectName(given), ""});
      if (e && !IsObjNotFoundErr(e)) Errorlog(log, errText(e));
      return nullptr;
    }
    if (c.fileSize != 0) {
      return storeError(missing,
                        Sprintf("replace: Failed to get details for object: %s", c.objectName));
    }
    Debuglog(log, "replace : Failed to find file: %v with err %v", c.objectName, missing);
  } else {
    Debuglog(log, "replace : Found object to be renamed.");
    Debuglog(log, "replace : object length: %v ", info.contentLength);
    // The copy gives the object the entry's metadata only while the path still names the entry,
    // unchanged, and only from an entry of the object's kind.
    if (Err e = checkEntryUnchanged(c.filePath, AT_FDCWD, entry)) {
      return entryChangedError(e, c.filePath);
    }
    if (!entryFitsObject(entry, versionOf(info), c.objectName.ends_with('/'), true)) {
      return entryChangedError(std::make_shared<FileChangedError>(
                                   c.filePath, "an entry of another kind than object " + given),
                               c.filePath);
    }
    if (Err e = multiPartCopy(c, conn, c.bucketName, c.objectName, c.bucketName, info,
                              c.targetObjectName, metadata)) {
      return storeError(
          e, Sprintf("replace: Unable to copy object %v to %v", c.objectName, c.targetObjectName));
    }
    if (attrBuffer) {
      if (Err e = uploadMetadataObject(c, conn.s3, c.targetObjectName, *attrBuffer)) {
        return storeError(e, Sprintf("replace: Unable to upload metadata object %v to %v", given,
                                     c.targetObjectName));
      }
    }
  }

  if (Err e = deleteSiblings(c, conn, given, missing ? nullptr : &info)) return e;
  // A source that is gone now (the deletions reach only names directly under its first element)
  // leaves its metadata object claimed by nothing: it goes too (a missing one is no error, any
  // other failure is only logged).
  ObjectInfo after;
  const Err look = conn.s3->headObject({c.bucketName, given}, &after);
  const S3Error* gone = findAs<S3Error>(look);
  if (given != c.targetObjectName && gone != nullptr && gone->httpStatus() == 404) {
    Err e = conn.s3->deleteObject({c.bucketName, meta::metadataObjectName(given), ""});
    if (e && !IsObjNotFoundErr(e)) Errorlog(log, errText(e));
  }
  if (missing) return storeError(missing, "replace: deleted meta objects for 0 file size");
  return nullptr;
}

}  // namespace bf
