#include "src/ops/azure/metadata_apply.h"

#include <fcntl.h>

#include <memory>

#include "src/errors/transfer_error.h"
#include "src/log/errorlog.h"
#include "src/ops/azure/dir_probe.h"
#include "src/ops/azure/stamping.h"
#include "src/ops/common/dir_entries.h"
#include "src/ops/common/file_attr_match.h"
#include "src/ops/common/metadata_entry.h"
#include "src/ops/common/stamp_time.h"
#include "src/util/gofmt.h"

namespace bf {
namespace {

// The Azure side of the shared metadata application: its texts, the link target and the
// metadata blob read with one Download Blob request each.
EntryStore azEntryStore(AzureConnection& conn) {
  EntryStore s;
  s.tagforgeCmdLine = "azGetobjmetats: cmd: %v\n";
  s.noExtAttrsLine = "azGetobjmetats: no ext attrs found, skipping tagforge\n";
  s.propertiesHeader = "\tazSetFileProperties:";
  s.timesSkippedLine = "azSetFileProperties: atime/mtime parsing error: %v / %v";
  s.logModeParse = true;
  s.attrsLine = "azSetFileAttrs aclOk %v xattrOk %v xattrBufOk %v";
  s.attrsFailure = "azSetFileAttrs: Unable to exec nodeforge to set ACL for file %v";
  const azure::AzureContext* client = conn.az->client.get();
  // The link is stamped with the version whose content became its target. A body that breaks
  // off fails the request rather than leaving a link to a truncated path.
  auto linkVersion = std::make_shared<azure::BlobProperties>();
  s.readLinkTarget = [client, linkVersion](const config& c, std::string* target) -> Err {
    if (Err e = client->downloadBlob(c.bucketName, c.objectName, target, linkVersion.get())) {
      return storeError(e, "Error in getting symlink target");
    }
    // The length of a link's target is no reason to cut anything at the link's path.
    linkVersion->contentLength = -1;
    return nullptr;
  };
  s.stampLink = [linkVersion](const config& c, const StampTarget& t) -> Err {
    if (Err e = azSetETagAndFileTimeFrom(c, t, *linkVersion))
      return brevError(e, "failed to set Etag");
    return nullptr;
  };
  // No If-Modified-Since: the attributes are applied whenever the blob's own data is, and a
  // metadata blob that did not change since -m is just as needed as one that did.
  s.fetchMetadataObject = [client](const config& c, std::string* data, bool* missing) -> Err {
    *missing = false;
    const std::string name = meta::metadataObjectName(c.objectName);
    if (Err e = client->downloadBlob(c.bucketName, name, data)) {
      if (IsAZObjNotFoundErr(e)) {
        *missing = true;
        return nullptr;
      }
      return storeError(e, Sprintf("azSetFileAttrs: could not download metadata object %v/%v",
                                   c.bucketName, name));
    }
    return nullptr;
  };
  return s;
}

// The blob is missing: an entry is made only when something lies under its directory prefix.
Err applyToMissingBlob(const config& c, AzureConnection& conn, bool isObjDir,
                       const std::string& dirPrefix, const Err& headErr, bool* alreadyCached) {
  std::string first;
  if (Err e = firstNameUnder(c, conn, dirPrefix, "", &first)) {
    return storeError(e, Sprintf("Unable to head object %v", c.objectName));
  }
  if (first.empty()) return storeError(headErr, Sprintf("Unable to head object %v", c.objectName));
  Debuglog(c.elogInfo.get(), "azGetobjmetats: %v blob %v", true, first);
  return directoryEntry(c, isObjDir, alreadyCached);
}

// The application once the blob's properties are known (props), or their request failed
// (headErr). linkTarget (optional): the body of a link blob, already read with props.
Err applyAnswered(const config& c, AzureConnection& conn, const std::string& path, int dirFd,
                  bool* alreadyCached, const Err& headErr, const azure::BlobProperties& props,
                  const std::string* linkTarget, bool* linkMade) {
  const bool isObjDir = meta::isDirectoryObjectName(c.objectName);
  const std::string dirPrefix = isObjDir ? c.objectName : c.objectName + "/";
  if (headErr) return applyToMissingBlob(c, conn, isObjDir, dirPrefix, headErr, alreadyCached);

  SysTime localTime = props.lastModifiedTime;
  toLocalTime(localTime);
  if (fileAttrMatch(c, localTime, props.etag)) return nullptr;

  FoundObject obj;
  obj.size = props.contentLength;
  obj.etag = props.etag;
  obj.lastModified = props.lastModifiedTime;
  // Names come back as the uploader wrote them for Azure ("zel_uid"); from here on they are
  // handled in the S3 form ("Zel-Uid").
  for (const auto& [name, value] : props.metadata) {
    obj.metadata.emplace_back(meta::canonicalFromAzure(name), value);
  }
  EntryStore store = azEntryStore(conn);
  if (linkTarget != nullptr) {
    // The answer's body is the link's target, and its version the link's stamp.
    auto linkVersion = std::make_shared<azure::BlobProperties>(props);
    linkVersion->contentLength = -1;
    store.readLinkTarget = [linkTarget](const config&, std::string* target) -> Err {
      *target = *linkTarget;
      return nullptr;
    };
    store.stampLink = [linkVersion](const config& lc, const StampTarget& t) -> Err {
      if (Err e = azSetETagAndFileTimeFrom(lc, t, *linkVersion))
        return brevError(e, "failed to set Etag");
      return nullptr;
    };
  }
  return applyFoundObject(store, c, path, dirFd, isObjDir, alreadyCached, obj, linkMade);
}

}  // namespace

Err azGetobjmetats(const config& c, AzureConnection& conn, const std::string& path, int dirFd,
                   bool* alreadyCached, const azure::BlobProperties* answer, bool* linkMade) {
  Debuglog(c.elogInfo.get(), "azGetobjmetats: enter isObjDir %v",
           meta::isDirectoryObjectName(c.objectName));
  // Segmented mode makes no difference: the blob is always objectName, its size its length.
  azure::BlobProperties props;
  Err headErr;
  if (answer != nullptr && answer->contentLength >= 0) {
    props = *answer;
  } else {
    headErr = conn.az->client->getBlobProperties(c.bucketName, c.objectName, &props);
  }
  return applyAnswered(c, conn, path, dirFd, alreadyCached, headErr, props, nullptr, linkMade);
}

Err azGetobjmetatsFromAnswer(const config& c, AzureConnection& conn, const std::string& path,
                             int dirFd, bool* alreadyCached, const Err& answerErr,
                             const azure::BlobProperties& answer, const std::string* linkTarget,
                             bool* linkMade) {
  Debuglog(c.elogInfo.get(), "azGetobjmetats: enter isObjDir %v",
           meta::isDirectoryObjectName(c.objectName));
  return applyAnswered(c, conn, path, dirFd, alreadyCached, answerErr, answer, linkTarget,
                       linkMade);
}

Err azGetobjmetatsRequest(const config& c, AzureConnection& conn) {
  return azGetobjmetats(c, conn, c.filePath, AT_FDCWD, nullptr);
}

Err azSetFileProperties(const config& c, AzureConnection& conn, meta::MetadataMap& m) {
  return applyFileProperties(azEntryStore(conn), c, m, AT_FDCWD);
}

Err azSetFileAttrs(const config& c, AzureConnection& conn, meta::MetadataMap& m) {
  return applyFileAttrs(azEntryStore(conn), c, m);
}

}  // namespace bf
