// MD5 through OpenSSL's direct functions, as sha256.cc does for SHA-256: the EVP fetch would build
// OpenSSL's name table in every short process, and the direct functions run the same assembly.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "src/util/md5.h"

#include "src/util/base64.h"
#include "src/util/sha256.h"

namespace bf {

Md5::Md5() { MD5_Init(&ctx_); }

void Md5::update(const void* data, size_t n) {
  if (n > 0) MD5_Update(&ctx_, data, n);
}

Md5Digest Md5::finish() {
  Md5Digest d;
  MD5_Final(d.data(), &ctx_);
  MD5_Init(&ctx_);
  return d;
}

Md5Digest md5Of(const void* data, size_t n) {
  Md5 m;
  m.update(data, n);
  return m.finish();
}

std::string md5Hex(const Md5Digest& d) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string md5Base64(const Md5Digest& d) { return base64Encode(d.data(), d.size()); }

}  // namespace bf
