#include "src/util/percent.h"

#include <cstdint>
#include <vector>

#include "src/util/ascii.h"
#include "src/util/utf8.h"

namespace bf {
namespace {

constexpr char kHexStr[] = "0123456789ABCDEF";
constexpr char32_t kMapStr[] = {U'%', U'\n'};
constexpr char32_t kReplacement = 0xFFFD;

// Decodes s as UTF-8; a byte that does not begin a valid, shortest-form sequence of a scalar
// value becomes U+FFFD and decoding resumes at the next byte.
std::vector<char32_t> toChars(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    out.push_back(r < 0 ? kReplacement : static_cast<char32_t>(r));
    i += n;
  }
  return out;
}

}  // namespace

std::string PercentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : toChars(text)) {
    if (c == kMapStr[0] || c == kMapStr[1]) {
      out += '%';
      out += kHexStr[c >> 4];
      out += kHexStr[c & 0xF];
    } else {
      appendUtf8(out, c);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::vector<char32_t> chars = toChars(text);
  std::string out;
  out.reserve(text.size());
  size_t p = 0;
  while (p < chars.size()) {
    // hexValue also refuses a NUL character, which counts as no character at all.
    if (chars[p] == '%' && p + 2 < chars.size()) {
      int hi = asciiHexValue(chars[p + 1]);
      int lo = asciiHexValue(chars[p + 2]);
      if (hi >= 0 && lo >= 0) {
        appendUtf8(out, static_cast<char32_t>(hi * 16 + lo));
        p += 3;
        continue;
      }
    }
    appendUtf8(out, chars[p]);
    ++p;
  }
  return out;
}

}  // namespace bf
