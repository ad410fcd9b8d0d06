// SHA-256 through OpenSSL's direct functions: the first EVP digest fetch builds OpenSSL's whole
// algorithm name table (about a sixth of a one-request process's instructions over plain HTTP),
// and signing needs nothing but SHA-256.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "src/util/sha256.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

namespace bf {

std::string hexEncode(std::string_view raw) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(md, &ctx);
  return hexEncode(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

// HMAC-SHA256 as RFC 2104 builds it: H((K ^ opad) || H((K ^ ipad) || data)), a key longer than
// the block hashed first. Key material on the stack is wiped before returning.
std::string hmacSha256(std::string_view key, std::string_view data) {
  constexpr size_t kBlock = SHA256_CBLOCK;
  unsigned char k[kBlock] = {};
  SHA256_CTX ctx;
  if (key.size() > kBlock) {
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, key.data(), key.size());
    SHA256_Final(k, &ctx);
  } else {
    std::copy(key.begin(), key.end(), k);
  }
  unsigned char pad[kBlock];
  unsigned char md[SHA256_DIGEST_LENGTH];
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad, kBlock);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(md, &ctx);
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad, kBlock);
  SHA256_Update(&ctx, md, sizeof md);
  SHA256_Final(md, &ctx);
  std::string out(reinterpret_cast<char*>(md), sizeof md);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return out;
}

}  // namespace bf
