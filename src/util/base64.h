// Standard Base64 with padding (RFC 4648), and its strict inverse. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bf {

std::string base64Encode(const uint8_t* data, size_t len);
inline std::string base64Encode(std::string_view s) {
  return base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// False on any malformed input (bad length, characters, padding or non-zero padding bits).
bool base64Decode(std::string_view text, std::vector<uint8_t>* out);

}  // namespace bf
