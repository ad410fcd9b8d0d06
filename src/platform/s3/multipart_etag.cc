#include "src/platform/s3/multipart_etag.h"

#include <openssl/evp.h>

#include <string_view>

#include "src/util/ascii.h"
#include "src/util/sha256.h"

namespace bf {
namespace {

// The 16 bytes of an MD5 written as 32 hex digits (quotes allowed around it), else false.
bool md5Bytes(std::string_view etag, std::string* out) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  if (etag.size() != 32) return false;
  for (size_t i = 0; i < etag.size(); i += 2) {
    const int hi = asciiHexValue(etag[i]), lo = asciiHexValue(etag[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

}  // namespace

std::string multipartEtag(const std::vector<CompletedPart>& parts) {
  if (parts.empty()) return "";
  std::string joined;
  for (const CompletedPart& p : parts) {
    if (!md5Bytes(p.etag, &joined)) return "";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &n, EVP_md5(), nullptr) != 1) return "";
  return "\"" + hexEncode(std::string_view(reinterpret_cast<const char*>(digest), n)) + "-" +
         std::to_string(parts.size()) + "\"";
}

}  // namespace bf
