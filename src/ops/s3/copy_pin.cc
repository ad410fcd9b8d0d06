/*
 * Compares two answers about a copy's source by ETag and time; the yes/no check and the message
 * builder rest on the same two tests, so the message is empty exactly when the versions match.
 */
#include "src/ops/s3/copy_pin.h"

#include <chrono>

#include "src/platform/s3/download_digest.h"
#include "src/platform/s3/etag_digest.h"

namespace bf {
namespace {

bool sameSecond(SysTime a, SysTime b) {
  using std::chrono::floor;
  using std::chrono::seconds;
  // Compares whole seconds, not distance: 10.0 s matches 10.9 s, but 10.9 s does not match 11.0 s.
  return floor<seconds>(a) == floor<seconds>(b);
}

bool sameTime(const ObjectInfo& pinned, const ObjectInfo& now) {
  if (!pinned.lastModified) return true;
  return now.lastModified && sameSecond(*pinned.lastModified, *now.lastModified);
}

std::string textOr(const std::string& text) { return text.empty() ? "(none)" : text; }

}  // namespace

bool sameSourceVersion(const ObjectInfo& pinned, const ObjectInfo& now) {
  return sameEtag(pinned.etag, now.etag) && sameTime(pinned, now);
}

std::string sourceVersionChange(const ObjectInfo& pinned, const ObjectInfo& now) {
  std::string out;
  if (!sameEtag(pinned.etag, now.etag)) {
    out = "ETag " + textOr(now.etag) + ", was " + textOr(pinned.etag);
  }
  if (!sameTime(pinned, now)) {
    if (!out.empty()) out += "; ";
    out += "Last-Modified " + textOr(now.lastModifiedText) + ", was " +
           textOr(pinned.lastModifiedText);
  }
  return out;
}

OnePartCopy onePartCopyVerdict(const ObjectInfo& pinned, std::string_view partETag,
                               const HeaderList& partHeaders) {
  // This must come before the comparison: ETags that are not MD5s can differ for equal bytes,
  // which would wrongly give kOtherBytes.
  if (!etagIsMd5OfBytes(pinned.etag, pinned.headers) || !etagIsMd5OfBytes(partETag, partHeaders)) {
    return OnePartCopy::kUnknown;
  }
  return sameEtag(pinned.etag, partETag) ? OnePartCopy::kSameBytes : OnePartCopy::kOtherBytes;
}

}  // namespace bf
