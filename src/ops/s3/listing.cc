#include "src/ops/s3/listing.h"

#include <algorithm>
#include <limits>

#include "src/errors/transfer_error.h"
#include "src/log/errorlog.h"
#include "src/ops/common/list_file.h"
#include "src/util/gofmt.h"

namespace bf {
namespace {

constexpr const char* kSegmentedPrefix = "0-";

bool segmented(const config& c) { return c.mode == "segmented"; }

// The page size asked of the store. Zero or less leaves the store's default (1000); more than
// a request can carry is capped.
int pageSize(int64_t maxKeys) {
  if (maxKeys <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(maxKeys, std::numeric_limits<int>::max()));
}

// A store that says more pages follow but gives no new place to go on from would make the
// listing loop for ever, or end it early as if it were complete.
Err stuckListing() {
  return newError("the store reported more results without a new place to continue from");
}

// Ends a listing: closes its file, then reports the writer's failure, else the store's.
Err finish(const config& c, ListingState& st, const Err& writeErr, const Err& pageErr) {
  closeListFile(c, st);
  if (writeErr) return writeErr;
  if (pageErr)
    return storeError(pageErr, Sprintf("Unable to list objects in bucket %v", c.bucketName));
  return nullptr;
}

}  // namespace

Err listv2(const config& c, S3Connection& conn) {
  ListObjectsV2Input in;
  in.bucket = c.bucketName;
  in.maxKeys = pageSize(c.maxKeys);
  in.fetchOwner = true;
  in.delimiter = c.delimiter;
  // First-block objects are named "0-" followed by the object name, which carries the bucket
  // prefix; so the bucket prefix follows "0-".
  if (segmented(c)) {
    in.prefix = kSegmentedPrefix + c.bprefix + c.prefix;
  } else {
    in.prefix = c.bprefix + c.prefix;
  }

  ListingState st;
  st.segmented = segmented(c);
  Err writeErr, pageErr;
  for (;;) {
    ListObjectsOutput page;
    if (Err e = conn.s3->listObjectsV2(in, &page)) {
      pageErr = e;
      break;
    }
    if (!saveListPage(c, st, page.contents, page.commonPrefixes, &writeErr)) break;
    if (!page.isTruncated) break;
    if (page.nextContinuationToken.empty() || page.nextContinuationToken == in.continuationToken) {
      pageErr = stuckListing();
      break;
    }
    in.continuationToken = std::move(page.nextContinuationToken);
  }
  return finish(c, st, writeErr, pageErr);
}

Err list(const config& c, S3Connection& conn) {
  ListObjectsInput in;
  in.bucket = c.bucketName;
  in.maxKeys = pageSize(c.maxKeys);
  in.delimiter = c.delimiter;
  in.prefix = segmented(c) ? kSegmentedPrefix : c.prefix;

  ListingState st;
  st.segmented = segmented(c);
  Err writeErr, pageErr;
  for (;;) {
    ListObjectsOutput page;
    if (Err e = conn.s3->listObjects(in, &page)) {
      pageErr = e;
      break;
    }
    if (!saveListPage(c, st, page.contents, page.commonPrefixes, &writeErr)) break;
    if (!page.isTruncated) break;
    // The next page starts after the greatest name of this one. A store may leave NextMarker
    // out; the client then puts the last key there, but a directory can sort after it.
    std::string next = page.nextMarker;
    if (!page.commonPrefixes.empty()) next = std::max(next, page.commonPrefixes.back());
    if (next.empty() || next <= in.marker) {
      pageErr = stuckListing();
      break;
    }
    in.marker = std::move(next);
  }
  return finish(c, st, writeErr, pageErr);
}

}  // namespace bf
