#include "src/platform/s3/etag_digest.h"

#include "src/errors/store_errors.h"
#include "src/util/ascii.h"

namespace bf {

std::string_view unquotedEtag(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  return etag;
}

std::string md5Etag(const Md5Digest& d) { return "\"" + md5Hex(d) + "\""; }

std::string multipartEtagOf(const std::vector<Md5Digest>& parts) {
  if (parts.empty()) return "";
  Md5 joined;
  for (const Md5Digest& d : parts) joined.update(d.data(), d.size());
  return "\"" + md5Hex(joined.finish()) + "-" + std::to_string(parts.size()) + "\"";
}

bool sameEtag(std::string_view a, std::string_view b) {
  return asciiLower(unquotedEtag(a)) == asciiLower(unquotedEtag(b));
}

Err checkEtag(std::string_view what, std::string_view answered, std::string_view expected) {
  if (!unquotedEtag(answered).empty() && sameEtag(answered, expected)) return nullptr;
  return std::make_shared<ContentMismatchError>(
      std::string(what) + ": the store's ETag " +
      (answered.empty() ? std::string("(none)") : std::string(answered)) +
      " is not the digest of the bytes sent, " + std::string(expected));
}

}  // namespace bf
