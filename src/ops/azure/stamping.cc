#include "src/ops/azure/stamping.h"

#include "src/errors/transfer_error.h"
#include "src/util/gofmt.h"

namespace bf {

ObjectVersion versionOf(const azure::BlobProperties& props) {
  ObjectVersion v;
  v.etag = props.etag;
  v.size = props.contentLength;
  v.lastModified = props.lastModified;
  v.lastModifiedTime = props.lastModifiedTime;
  v.metadata = props.metadata;
  return v;
}

Err azSetETagAndFileTimeFrom(const config& c, const StampTarget& t,
                             const azure::BlobProperties& version, std::string_view expectedEtag,
                             bool turnHeld) {
  if (!stampWanted(c, t)) return nullptr;
  const ObjectVersion v = versionOf(version);
  return turnHeld ? stampEntryTurnHeld(c, t, v, expectedEtag) : stampEntry(c, t, v, expectedEtag);
}

Err azSetETagAndFileTime(const config& c, AzureConnection& conn, const StampTarget& t,
                         std::string_view expectedEtag) {
  if (!stampWanted(c, t)) return nullptr;
  azure::BlobProperties props;
  if (Err e = conn.az->client->getBlobProperties(c.bucketName, stampedObject(c, t), &props)) {
    return storeError(e, Sprintf("Unable to head object %v", t.path));
  }
  return azSetETagAndFileTimeFrom(c, t, props, expectedEtag);
}

}  // namespace bf
