#include "src/platform/http/debug_redact.h"

#include <algorithm>

#include "src/util/ascii.h"

namespace bf {

Redactor::Redactor(std::vector<std::string> headerNames, std::vector<std::string> secrets) {
  for (auto& h : headerNames) headerNames_.push_back(asciiLower(trimBlanks(h)));
  for (auto& s : secrets) {
    if (!s.empty()) secrets_.push_back(std::move(s));
  }
  // Longest first, so a secret that contains another is replaced whole.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

bool Redactor::isRedactedHeader(std::string_view name) const {
  std::string n = asciiLower(trimBlanks(name));
  return std::find(headerNames_.begin(), headerNames_.end(), n) != headerNames_.end();
}

std::string Redactor::text(std::string_view t) const {
  std::string out(t);
  for (const auto& s : secrets_) {
    size_t pos = 0;
    while ((pos = out.find(s, pos)) != std::string::npos) {
      out.replace(pos, s.size(), kRedacted);
      pos += kRedacted.size();
    }
  }
  return out;
}

std::string Redactor::headerLine(std::string_view line) const {
  std::string_view body = line;
  std::string_view eol;
  size_t cut = body.find_first_of("\r\n");
  if (cut != std::string_view::npos) {
    eol = body.substr(cut);
    body = body.substr(0, cut);
  }
  size_t colon = body.find(':');
  if (colon != std::string_view::npos && isRedactedHeader(body.substr(0, colon))) {
    std::string r(body.substr(0, colon + 1));
    r += ' ';
    r += kRedacted;
    r += eol;
    return r;
  }
  return text(line);
}

std::string Redactor::headerBlock(std::string_view block) const {
  std::string out;
  while (!block.empty()) {
    size_t nl = block.find('\n');
    std::string_view line = nl == std::string_view::npos ? block : block.substr(0, nl + 1);
    out += headerLine(line);
    block.remove_prefix(line.size());
  }
  return out;
}

}  // namespace bf
