// Redaction of secrets in debug output. A Redactor knows header names whose values are never
// shown (Authorization, x-amz-security-token, ...) and secret strings (keys, tokens) that must
// not appear anywhere in the text. Pure; immutable after construction, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bf {

inline constexpr std::string_view kRedacted = "[REDACTED]";

class Redactor {
 public:
  Redactor() = default;
  Redactor(std::vector<std::string> headerNames, std::vector<std::string> secrets);

  // One header line "Name: value" (with or without the line end): the value is replaced when the
  // name is in the list (case-insensitive); then every secret occurrence is replaced.
  std::string headerLine(std::string_view line) const;
  // Any text: every secret occurrence (case-sensitive) is replaced.
  std::string text(std::string_view t) const;
  // A block of header lines separated by "\r\n" or "\n", each passed through headerLine.
  std::string headerBlock(std::string_view block) const;

  bool isRedactedHeader(std::string_view name) const;

 private:
  std::vector<std::string> headerNames_;  // lower case
  std::vector<std::string> secrets_;      // non-empty only
};

}  // namespace bf
