#include "src/platform/azure/blob_url.h"

#include "src/util/ascii.h"
#include "src/util/url_escape.h"

namespace bf::azure {

Err ServiceUrl::parse(std::string_view text, ServiceUrl* out) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return newError("service URL has no scheme: missing \"://\"");
  const std::string scheme = asciiLower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") {
    return newError("service URL scheme must be http or https");
  }
  std::string_view rest = text.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return newError("service URL must not have a query or fragment");
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (authority.empty()) return newError("service URL has no host");
  if (authority.find('@') != std::string_view::npos) {
    return newError("service URL must not carry user information");
  }
  for (unsigned char c : authority) {
    if (c <= ' ' || c >= 0x7f) return newError("service URL host has an invalid character");
  }
  std::string path =
      slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  while (!path.empty() && path.back() == '/') path.pop_back();
  ServiceUrl u;
  u.scheme = std::move(scheme);
  u.authority = std::string(authority);
  u.basePath = std::move(path);
  *out = std::move(u);
  return nullptr;
}

std::string percentEncode(std::string_view s, bool keepSlash) { return urlEscape(s, keepSlash); }

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && asciiHexValue(s[i + 1]) >= 0 &&
        asciiHexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(asciiHexValue(s[i + 1]) * 16 + asciiHexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

namespace {

// One path element, encoded so that it stays one element: "/" is escaped, and an element made
// only of dots ("." or "..") is escaped too, so that no HTTP stack removes it as a dot-segment.
std::string pathElement(std::string_view elem) {
  bool dots = !elem.empty() && elem.find_first_not_of('.') == std::string_view::npos;
  if (!dots || elem.size() > 2) return percentEncode(elem);
  std::string out;
  for (size_t i = 0; i < elem.size(); ++i) out += "%2E";
  return out;
}

}  // namespace

std::string containerPath(const ServiceUrl& u, std::string_view container) {
  return u.basePath + "/" + pathElement(container);
}

std::string blobPath(const ServiceUrl& u, std::string_view container, std::string_view blob) {
  std::string out = containerPath(u, container) + "/";
  size_t start = 0;
  while (true) {
    size_t slash = blob.find('/', start);
    out += pathElement(blob.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string queryString(const QueryList& q) {
  std::string out;
  for (const auto& [name, value] : q) {
    out += out.empty() ? '?' : '&';
    out += percentEncode(name);
    out += '=';
    out += percentEncode(value);
  }
  return out;
}

}  // namespace bf::azure
