#include "src/platform/s3/etag_digest.h"

#include "src/errors/store_errors.h"
#include "src/platform/s3/multipart_etag.h"
#include "src/util/ascii.h"

namespace bf {
namespace {

std::string_view unquoted(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  return etag;
}

}  // namespace

std::string md5Etag(const Md5Digest& d) { return "\"" + md5Hex(d) + "\""; }

std::string multipartEtagOf(const std::vector<Md5Digest>& parts) {
  std::vector<CompletedPart> named;
  named.reserve(parts.size());
  for (const Md5Digest& d : parts) {
    named.push_back({static_cast<int>(named.size() + 1), md5Hex(d)});
  }
  return multipartEtag(named);
}

Err checkEtag(std::string_view what, std::string_view answered, std::string_view expected) {
  const std::string_view a = unquoted(answered), e = unquoted(expected);
  if (!a.empty() && asciiLower(a) == asciiLower(e)) return nullptr;
  return std::make_shared<ContentMismatchError>(
      std::string(what) + ": the store's ETag " +
      (answered.empty() ? std::string("(none)") : std::string(answered)) +
      " is not the digest of the bytes sent, " + std::string(expected));
}

}  // namespace bf
