#include "src/platform/s3/multipart_etag.h"

#include <string_view>

#include "src/platform/s3/etag_digest.h"
#include "src/util/ascii.h"

namespace bf {
namespace {

// The 16 bytes of an MD5 written as 32 hex digits (quotes allowed around it), else false.
bool md5Bytes(std::string_view etag, Md5Digest* out) {
  etag = unquotedEtag(etag);
  if (etag.size() != 32) return false;
  for (size_t i = 0; i < etag.size(); i += 2) {
    const int hi = asciiHexValue(etag[i]), lo = asciiHexValue(etag[i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

std::string multipartEtag(const std::vector<CompletedPart>& parts) {
  std::vector<Md5Digest> digests(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!md5Bytes(parts[i].etag, &digests[i])) return "";
  }
  return multipartEtagOf(digests);
}

}  // namespace bf
