#include "src/ops/azure/lookup.h"

#include <string>

#include "src/errors/store_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/metadata_schema.h"
#include "src/log/errorlog.h"
#include "src/ops/azure/dir_probe.h"
#include "src/ops/common/cache_entries.h"
#include "src/ops/common/dir_entries.h"

namespace bf {
namespace {

constexpr char kWho[] = "azLookupts";

// Whether a blob or a prefix lies under the directory prefix, other than `ignore` (a directory
// marker already judged empty, which the service lists under its own name); the first of them
// is named in the debug log.
Err directoryExists(const config& c, AzureConnection& conn, const std::string& dirPrefix,
                    const std::string& ignore, bool* exists) {
  std::string first;
  Err e = firstNameUnder(c, conn, dirPrefix, ignore, &first);
  *exists = !e && !first.empty();
  if (*exists) Debuglog(c.elogInfo.get(), "azLookupts: %v blob %v", true, first);
  return e;
}

Err markerAsMissing(const std::string& key) {
  AzureError::Fields f;
  f.serviceCode = "BlobNotFound";
  f.message = "the blob " + key + " is an empty directory marker";
  f.httpStatus = 404;
  return std::make_shared<AzureError>(std::move(f));
}

bool endsWithSlash(const std::string& s) { return !s.empty() && s.back() == '/'; }

// The lookup once the blob's properties request has answered (propsErr, or props).
Err lookuptsAnswered(const config& c, AzureConnection& conn, const std::string& key,
                     const Err& propsErr, const azure::BlobProperties& props, bool* alreadyCached) {
  const ErrorLogInfo* log = c.elogInfo.get();
  const bool isObjDir = meta::isDirectoryObjectName(c.objectName);
  const std::string dirPrefix = isObjDir ? c.objectName : c.objectName + "/";
  Debuglog(log, "azLookupts: object: %v;  err: %v ", key, propsErr);
  // A zero-length blob named like a directory is a directory marker, not a file.
  if (!propsErr && (!endsWithSlash(key) || props.contentLength != 0)) {
    Debuglog(log, "azLookupts: contentLength: %v ", props.contentLength);
    LookedUpFile f;
    f.size = props.contentLength;
    f.etag = props.etag;
    f.lastModified = props.lastModifiedTime;
    f.symlink = props.metadata.count(meta::kAzureSymlink) != 0;
    return lookupFileEntry(c, kWho, f, isObjDir, alreadyCached);
  }

  Debuglog(log, "azLookupts: no object found, trying as directory: %v", key);
  bool exists = false;
  // An empty marker "d/" does not make a directory of itself: only what lies under it does.
  const std::string marker = propsErr ? std::string() : key;
  Err listErr = directoryExists(c, conn, dirPrefix, marker, &exists);
  if (!listErr && exists) return directoryEntry(c, isObjDir, alreadyCached);
  // A directory marker with nothing under it is missing too: without a failure to wrap, the
  // error would carry the status of an unclassified store failure (and drop the connection).
  Err cause = listErr ? listErr : propsErr ? propsErr : markerAsMissing(key);
  return std::make_shared<nonBrevError>(cause, "azLookupts: neither file nor directory exist",
                                        false, kReasonClassify);
}

}  // namespace

Err azLookupts(const config& c, AzureConnection& conn, bool* alreadyCached) {
  const bool isObjDir = meta::isDirectoryObjectName(c.objectName);
  const std::string dirPrefix = isObjDir ? c.objectName : c.objectName + "/";
  Debuglog(c.elogInfo.get(), "azLookupts: enter isObjDir %v", isObjDir);
  const std::string key = c.mode == "segmented" ? meta::firstBlockName(c.objectName) : c.objectName;

  // A refused listing here is no verdict: the blob itself is asked for next.
  if (c.preferDirOverObj) {
    bool exists = false;
    if (!directoryExists(c, conn, dirPrefix, "", &exists) && exists) {
      return directoryEntry(c, isObjDir, alreadyCached);
    }
  }

  azure::BlobProperties props;
  Err propsErr = conn.az->client->getBlobProperties(c.bucketName, key, &props);
  return lookuptsAnswered(c, conn, key, propsErr, props, alreadyCached);
}

Err azLookuptsFromAnswer(const config& c, AzureConnection& conn, const Err& answerErr,
                         const azure::BlobProperties& answer, bool* alreadyCached) {
  Debuglog(c.elogInfo.get(), "azLookupts: enter isObjDir %v",
           meta::isDirectoryObjectName(c.objectName));
  return lookuptsAnswered(c, conn, c.objectName, answerErr, answer, alreadyCached);
}

Err azLookuptsRequest(const config& c, AzureConnection& conn) {
  return azLookupts(c, conn, nullptr);
}

}  // namespace bf
