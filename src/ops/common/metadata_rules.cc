#include "src/ops/common/metadata_rules.h"

#include <sys/stat.h>

#include <charconv>
#include <limits>

#include "src/fsside/helper_commands.h"
#include "src/util/gofmt.h"

namespace bf {
namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// Splits an optional leading sign off; false when nothing but digits remains.
bool splitSign(std::string_view text, bool* negative, std::string_view* digits) {
  *negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    *negative = text[0] == '-';
    text.remove_prefix(1);
  }
  *digits = text;
  return allDigits(text);
}

}  // namespace

std::string NumError::text() const {
  return Sprintf("strconv.%v: parsing %q: %v", func_, input_,
                 outOfRange_ ? "value out of range" : "invalid syntax");
}

Err parseStoredMode(std::string_view text, uint32_t* out) {
  if (!allDigits(text)) return std::make_shared<NumError>("ParseUint", std::string(text), false);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() ||
      v > std::numeric_limits<uint32_t>::max()) {
    return std::make_shared<NumError>("ParseUint", std::string(text), true);
  }
  *out = static_cast<uint32_t>(v);
  return nullptr;
}

mode_t modeToApply(uint32_t stored) {
  mode_t m = stored & 0777;
  if (stored & (1u << 23)) m |= S_ISUID;
  if (stored & (1u << 22)) m |= S_ISGID;
  if (stored & (1u << 20)) m |= S_ISVTX;
  return m;
}

bool parseInt64(std::string_view text, int64_t* out) {
  bool negative = false;
  std::string_view digits;
  if (!splitSign(text, &negative, &digits)) return false;
  // Parse the magnitude as unsigned so that the most negative value fits.
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (mag > kMaxPos + 1) return false;
    *out = mag == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  } else {
    if (mag > kMaxPos) return false;
    *out = static_cast<int64_t>(mag);
  }
  return true;
}

int64_t parseOwnerId(std::string_view text) {
  int64_t v = 0;
  if (parseInt64(text, &v)) return v;
  bool negative = false;
  std::string_view digits;
  if (!splitSign(text, &negative, &digits)) return 0;
  // Only digits, so the number was out of range.
  return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

std::string metadataLogValue(std::string_view name, std::string_view value) {
  if (meta::lowerName(name) == meta::kXattrBuf) {
    return Sprintf("<attribute buffer of %v bytes>", value.size());
  }
  return meta::loggableValue(name, value);
}

std::string setxattrLogText(const std::string& helper, const std::string& path,
                            const XattrList& attrs) {
  XattrList shown;
  shown.reserve(attrs.size());
  for (const auto& [name, value] : attrs)
    shown.emplace_back(name, meta::loggableValue(name, value));
  return commandLineText(helper, setxattrArgs(path, shown));
}

}  // namespace bf
