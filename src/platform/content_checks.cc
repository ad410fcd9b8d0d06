#include "src/platform/content_checks.h"

#include <cstdlib>
#include <string_view>

namespace bf {

std::optional<bool> parseContentChecks(const char* value) {
  if (value == nullptr) return true;
  const std::string_view v = value;
  if (v == "on") return true;
  if (v == "off") return false;
  return std::nullopt;
}

bool contentChecksOn() {
  static const bool on = parseContentChecks(std::getenv("BLOBFERRY_CONTENT_CHECKS")).value_or(true);
  return on;
}

}  // namespace bf
