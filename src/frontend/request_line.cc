#include "src/frontend/request_line.h"

#include <charconv>
#include <cstdint>

#include "src/util/percent.h"

namespace bf {
namespace {

// Words after which a "!" starts a counted value.
bool raisesValueMarker(const std::string& w) {
  return w == "-p" || w == "-o" || w == "-to" || w == "-prefix" || w == "-bprefix";
}

// Reads the collected bytes as a signed decimal number; anything that does not parse is 0.
int64_t countOf(const std::string& digits) {
  std::string_view v = digits;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return 0;
  return n;
}

// Length in bytes of a Unicode space character at s[i] (UTF-8), or 0.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  if (c == 0xC2 && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && at(i + 1) == 0x9A && at(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(i + 1) == 0x80) {
    unsigned char d = at(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && at(i + 1) == 0x81 && at(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of a Unicode space character that ends at s[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

// The tokenizer proper; parseInputString adds the identifier check.
ParsedRequestLine splitWords(std::string_view raw) {
  const std::string line = PercentDecode(raw);
  ParsedRequestLine out;
  std::string word;
  bool marker = false;

  for (size_t i = 0; i < line.size();) {
    char c = line[i];
    if (c == ' ') {
      if (!word.empty()) {
        if (word.front() == '\'') {
          if (word.size() < 2) {  // a lone quote has no closing byte to remove
            out.malformed = true;
            return out;
          }
          word = word.substr(1, word.size() - 2);
        }
        out.words.push_back(word);
        if (raisesValueMarker(word)) marker = true;
        word.clear();
      }
      ++i;
      continue;
    }
    if (c == '!' && marker) {
      int64_t n = countOf(word);
      size_t start = i + 2;
      if (n < 0 || start > line.size() || static_cast<uint64_t>(n) > line.size() - start) {
        out.malformed = true;
        return out;
      }
      out.words.push_back(line.substr(start, static_cast<size_t>(n)));
      word.clear();
      marker = false;
      i += static_cast<size_t>(n) + 3;
      continue;
    }
    if (c == '\'') marker = false;
    word += c;
    ++i;
  }
  if (!word.empty()) out.words.push_back(word);
  return out;
}

}  // namespace

bool answerableIdentifier(std::string_view id) {
  for (char ch : id) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

ParsedRequestLine parseInputString(std::string_view raw) {
  ParsedRequestLine out = splitWords(raw);
  if (!out.words.empty() && !answerableIdentifier(out.words.front())) {
    out.words.clear();
    out.malformed = true;
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = spaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t n = spaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

}  // namespace bf
