#include "tests/integration/support/test_values.h"

#include <sys/xattr.h>

namespace bf::itest {

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

std::string recorded(const std::string& arg) {
  std::string out = "\"";
  for (char ch : arg) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

std::string stampedEtag(const std::string& path) {
  char buf[512];
  ssize_t n = ::lgetxattr(path.c_str(), "trusted.blobferry.etag", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace bf::itest
