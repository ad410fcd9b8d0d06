#include "src/ops/azure/listing.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "src/errors/transfer_error.h"
#include "src/ops/common/list_file.h"
#include "src/util/gofmt.h"

namespace bf {
namespace {

// The page size asked of the service: zero or less leaves the service's default; more than a
// 32-bit count can carry is capped.
int32_t segmentSize(int64_t maxKeys) {
  if (maxKeys <= 0) return 0;
  return static_cast<int32_t>(std::min<int64_t>(maxKeys, std::numeric_limits<int32_t>::max()));
}

// A blob as the shared page writer takes it: no storage class and no owner, so those fields
// are written as N/A.
ListedObject asListed(const azure::BlobItem& b) {
  ListedObject o;
  o.key = b.name;
  o.lastModifiedText = b.lastModified;
  if (!b.lastModified.empty()) o.lastModified = b.lastModifiedTime;
  o.etag = b.etag;
  o.size = b.contentLength;
  return o;
}

Err listingFailed(const config& c, const Err& cause) {
  return brevError(cause, Sprintf("Unable to write header to the file %v \n err = %s", c.filePath,
                                  errText(cause)));
}

}  // namespace

Err azListv2(const config& c, AzureConnection& conn) {
  ListingState st;
  if (Err e = openListFile(c, st)) {
    closeListFile(c, st);
    return e;
  }

  azure::ListBlobsOptions opts;
  opts.prefix = c.bprefix + c.prefix;
  opts.delimiter = c.delimiter;
  opts.maxResults = segmentSize(c.maxKeys);
  Err err;
  std::vector<ListedObject> objects;
  for (;;) {
    azure::BlobPage page;
    if (Err e = conn.az->client->listBlobs(c.bucketName, opts, &page)) {
      err = listingFailed(c, e);
      break;
    }
    objects.clear();
    objects.reserve(page.blobs.size());
    for (const azure::BlobItem& b : page.blobs) objects.push_back(asListed(b));
    if (!saveListPage(c, st, objects, page.prefixes, &err)) break;
    if (page.nextMarker.empty()) break;
    // A service that answers with the marker it was given would make the listing loop for ever.
    if (page.nextMarker == opts.marker) {
      err = listingFailed(
          c, newError("the service reported more results without a new place to continue from"));
      break;
    }
    opts.marker = std::move(page.nextMarker);
  }
  closeListFile(c, st);
  return err;
}

}  // namespace bf
