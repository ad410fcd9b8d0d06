#include "src/ops/s3/metadata_apply.h"

#include <fcntl.h>

#include "src/errors/transfer_error.h"
#include "src/log/errorlog.h"
#include "src/ops/common/dir_entries.h"
#include "src/ops/common/file_attr_match.h"
#include "src/ops/common/metadata_rules.h"
#include "src/ops/common/stamp_time.h"
#include "src/ops/s3/dir_probe.h"
#include "src/ops/s3/metadata_properties.h"
#include "src/ops/s3/segmented_size.h"
#include "src/ops/s3/stamping.h"
#include "src/platform/s3/s3_client.h"

namespace bf {
namespace {

// The object is missing: an entry is made only when something lies under its directory prefix.
Err applyToMissingObject(const config& c, S3Connection& conn, bool isObjDir,
                         const std::string& dirPrefix, const Err& headErr, bool* alreadyCached) {
  bool exists = false;
  if (Err e = directoryExists(c, conn, dirPrefix, &exists)) return e;
  if (!exists) {
    return storeError(headErr, Sprintf("Unable to head object %v", c.objectName));
  }
  return directoryEntry(c, isObjDir, alreadyCached);
}

// The size of the entry: the first-block object's "Zel-Size" in segmented mode, else the
// object's length.
Err entrySize(const config& c, const ObjectInfo& info, int64_t* size) {
  if (c.mode != "segmented") {
    *size = info.contentLength;
    return nullptr;
  }
  const SegmentedSize s = readSegmentedSize(c.elogInfo.get(), "head", info);
  if (!s.number) return storeError(nullptr, Sprintf("head: error converting size: %v", s.text));
  *size = s.value;
  logSegmentedSize(c.elogInfo.get(), "head", s);
  return nullptr;
}

Err applyAnswered(const EntryStore& store, const config& c, S3Connection& conn,
                  const std::string& entryPath, int dirFd, bool* alreadyCached, const Err& headErr,
                  const ObjectInfo& info, bool* linkMade);

}  // namespace

Err getobjmetats(const config& c, S3Connection& conn, const std::string& entryPath, int dirFd,
                 bool* alreadyCached, const ObjectInfo* answer, bool* linkMade) {
  Debuglog(c.elogInfo.get(), "getobjmetats: enter isObjDir %v",
           meta::isDirectoryObjectName(c.objectName));

  const std::string key = c.mode == "segmented" ? meta::firstBlockName(c.objectName) : c.objectName;
  ObjectInfo info;
  Err headErr;
  if (answer != nullptr) {
    info = *answer;
  } else {
    headErr = conn.s3->headObject({c.bucketName, key}, &info);
  }
  return applyAnswered(s3EntryStore(conn), c, conn, entryPath, dirFd, alreadyCached, headErr, info,
                       linkMade);
}

Err getobjmetatsFromAnswer(const config& c, S3Connection& conn, const std::string& entryPath,
                           int dirFd, bool* alreadyCached, const Err& answerErr,
                           const ObjectInfo& answer, const std::string* linkTarget,
                           bool* linkMade) {
  Debuglog(c.elogInfo.get(), "getobjmetats: enter isObjDir %v",
           meta::isDirectoryObjectName(c.objectName));
  EntryStore store = s3EntryStore(conn);
  if (linkTarget != nullptr) {
    // The answer's body is the link's target, and its version the link's stamp.
    store.readLinkTarget = [linkTarget](const config&, std::string* target) -> Err {
      *target = *linkTarget;
      return nullptr;
    };
    store.stampLink = [&answer](const config& lc, const StampTarget& t) {
      return setETagAndFileTimeFrom(lc, t, answer);
    };
  }
  return applyAnswered(store, c, conn, entryPath, dirFd, alreadyCached, answerErr, answer,
                       linkMade);
}

namespace {

// Steps from the object's answer (or its failure) on.
Err applyAnswered(const EntryStore& store, const config& c, S3Connection& conn,
                  const std::string& entryPath, int dirFd, bool* alreadyCached, const Err& headErr,
                  const ObjectInfo& info, bool* linkMade) {
  const bool isObjDir = meta::isDirectoryObjectName(c.objectName);
  const std::string dirPrefix = isObjDir ? c.objectName : c.objectName + "/";
  if (headErr || info.contentLength < 0) {
    return applyToMissingObject(c, conn, isObjDir, dirPrefix, headErr, alreadyCached);
  }

  // An answer without Last-Modified is taken as the zero time, as the stamping does.
  const SysTime lastModified = info.lastModified.value_or(SysTime{});
  SysTime localTime = lastModified;
  toLocalTime(localTime);
  if (fileAttrMatch(c, localTime, info.etag)) return nullptr;

  FoundObject obj;
  if (Err e = entrySize(c, info, &obj.size)) return e;
  obj.etag = info.etag;
  obj.lastModified = lastModified;
  obj.metadata.assign(info.metadata.begin(), info.metadata.end());
  return applyFoundObject(store, c, entryPath, dirFd, isObjDir, alreadyCached, obj, linkMade);
}

}  // namespace

Err getobjmetatsRequest(const config& c, S3Connection& conn) {
  return getobjmetats(c, conn, c.filePath, AT_FDCWD, nullptr);
}

}  // namespace bf
