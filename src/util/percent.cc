#include "src/util/percent.h"

#include <cstdint>
#include <vector>

#include "src/util/ascii.h"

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
  size_t i = 0;
  while (i < s.size()) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t n = 0;
    char32_t r = 0;
    char32_t min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2, r = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3, r = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4, r = c & 0x07, min = 0x10000;
    }
    bool valid = n != 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) valid = false;
      r = (r << 6) | (b(i + k) & 0x3F);
    }
    if (valid && (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) valid = false;
    if (!valid) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    out.push_back(r);
    i += n;
  }
  return out;
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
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
