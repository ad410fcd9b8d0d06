// SHA-256, HMAC-SHA256 and lower-case hex, for request signing (S3's Signature Version 4 and
// Azure's Shared Key). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace bf {

std::string sha256Hex(std::string_view data);                         // 64 hex digits
std::string hmacSha256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string hexEncode(std::string_view raw);                          // lower case

}  // namespace bf
