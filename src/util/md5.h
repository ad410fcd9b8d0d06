// MD5 of bytes as they pass, for the end-to-end checks of object bodies (S3's Content-MD5 and
// plain ETags, Azure's Content-MD5 and per-block and per-range digests). An Md5 is owned by one
// thread at a time; the free functions are pure and thread-safe.
#pragma once

#include <openssl/md5.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bf {

using Md5Digest = std::array<uint8_t, 16>;

class Md5 {
 public:
  Md5();
  void update(const void* data, size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // The digest of everything given so far; the object starts over afterwards.
  Md5Digest finish();

 private:
  MD5_CTX ctx_;
};

Md5Digest md5Of(const void* data, size_t n);
inline Md5Digest md5Of(std::string_view s) { return md5Of(s.data(), s.size()); }

std::string md5Hex(const Md5Digest& d);     // 32 lower-case hex digits (an S3 plain ETag, unquoted)
std::string md5Base64(const Md5Digest& d);  // 24 characters (Content-MD5, Azure's digests)

}  // namespace bf
