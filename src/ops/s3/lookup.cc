#include "src/ops/s3/lookup.h"

#include <string>

#include "src/errors/store_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/helper_commands.h"
#include "src/fsside/metadata_schema.h"
#include "src/log/errorlog.h"
#include "src/ops/common/cache_entries.h"
#include "src/ops/common/dir_entries.h"
#include "src/ops/common/file_attr_match.h"
#include "src/ops/s3/dir_probe.h"
#include "src/ops/s3/segmented_size.h"
#include "src/ops/s3/stamping.h"
#include "src/platform/proc/run.h"
#include "src/util/gofmt.h"

namespace bf {
namespace {

int64_t segmentedSize(const config& c, const ObjectInfo& info) {
  const SegmentedSize s = readSegmentedSize(c.elogInfo.get(), "lookupts", info);
  logSegmentedSize(c.elogInfo.get(), "lookupts", s);
  return s.value;
}

Err fileEntry(const config& c, const ObjectInfo& info, bool isObjDir, bool* alreadyCached) {
  LookedUpFile f;
  f.size = c.mode == "segmented" ? segmentedSize(c, info) : info.contentLength;
  // An answer without Last-Modified gets the zero time, as the stamping does.
  f.lastModified = info.lastModified.value_or(SysTime{});
  f.etag = info.etag;
  f.symlink = info.metadata.count(meta::kCanonSymlink) != 0;
  return lookupFileEntry(c, "lookupts", f, isObjDir, alreadyCached);
}

Err lookuptsDirectoryEntry(const config& c, bool isObjDir, bool* alreadyCached) {
  RunRequest req = dirEntryRequest(c, isObjDir, alreadyCached != nullptr);
  Debuglog(c.elogInfo.get(), "lookupts: list cmd: %v", commandLineText(req.path, req.args));
  if (Err e = runCommand(req)) return brevError(e, "Unable to exec nodeforge");
  // Set only once the helper has succeeded, so a failed run leaves the caller's flag as it was.
  if (alreadyCached) *alreadyCached = true;
  return nullptr;
}

// Steps from the object's answer on: a file entry, or on a 404 the directory test.
Err lookuptsAnswered(const config& c, S3Connection& conn, const std::string& key,
                     const Err& headErr, const ObjectInfo& info, bool* alreadyCached) {
  const ErrorLogInfo* log = c.elogInfo.get();
  const bool isObjDir = meta::isDirectoryObjectName(c.objectName);
  const std::string dirPrefix = isObjDir ? c.objectName : c.objectName + "/";
  Debuglog(log, "lookupts: object: %v;  err: %v ", key, headErr);
  if (!headErr && info.contentLength >= 0) return fileEntry(c, info, isObjDir, alreadyCached);

  Debuglog(log, "lookupts: no object found, trying as directory: %v", key);
  const S3Error* s3 = findAs<S3Error>(headErr);
  if (!s3 || s3->httpStatus() != 404) {
    return storeError(headErr, Sprintf("Unable to head object %v", key));
  }
  bool exists = false;
  if (Err e = directoryExists(c, conn, dirPrefix, &exists)) return e;
  if (!exists) {
    return std::make_shared<nonBrevError>(headErr, "lookupts: neither file nor directory exist",
                                          false, kReasonClassify);
  }
  return lookuptsDirectoryEntry(c, isObjDir, alreadyCached);
}

}  // namespace

Err lookupts(const config& c, S3Connection& conn, bool* alreadyCached) {
  bool isObjDir = meta::isDirectoryObjectName(c.objectName);
  std::string dirPrefix = isObjDir ? c.objectName : c.objectName + "/";
  Debuglog(c.elogInfo.get(), "lookupts: enter isObjDir %v", isObjDir);
  std::string key = c.mode == "segmented" ? meta::firstBlockName(c.objectName) : c.objectName;

  if (c.preferDirOverObj) {
    bool exists = false;
    if (Err e = directoryExists(c, conn, dirPrefix, &exists)) return e;
    if (exists) return lookuptsDirectoryEntry(c, isObjDir, alreadyCached);
  }

  ObjectInfo info;
  Err headErr = conn.s3->headObject({c.bucketName, key}, &info);
  return lookuptsAnswered(c, conn, key, headErr, info, alreadyCached);
}

Err lookuptsFromAnswer(const config& c, S3Connection& conn, const Err& answerErr,
                       const ObjectInfo& answer, bool* alreadyCached) {
  Debuglog(c.elogInfo.get(), "lookupts: enter isObjDir %v",
           meta::isDirectoryObjectName(c.objectName));
  return lookuptsAnswered(c, conn, c.objectName, answerErr, answer, alreadyCached);
}

Err lookuptsRequest(const config& c, S3Connection& conn) { return lookupts(c, conn, nullptr); }

}  // namespace bf
