#include "src/platform/s3/part_math.h"

#include <charconv>

namespace bf {
namespace {

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string rangeHeader(int64_t first, int64_t last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

std::string rangeHeaderOpen(int64_t first, int64_t last) {
  return last < 0 ? "bytes=" + std::to_string(first) + "-" : rangeHeader(first, last);
}

std::optional<int64_t> contentRangeFirst(std::string_view cr) {
  if (cr.substr(0, 6) != "bytes ") return std::nullopt;
  cr.remove_prefix(6);
  size_t dash = cr.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parseInt(cr.substr(0, dash));
}

std::vector<ByteRange> downloadParts(int64_t total, int64_t partSize) {
  std::vector<ByteRange> parts;
  if (partSize <= 0) return parts;
  for (int64_t off = partSize; off < total; off += partSize) {
    int64_t last = off + partSize - 1;
    if (last > total - 1) last = total - 1;
    parts.push_back({off, last});
  }
  return parts;
}

int64_t uploadPartSize(int64_t size, int64_t partSize, int64_t maxParts) {
  if (partSize < kMinMultipartPartSize) partSize = kMinMultipartPartSize;
  if (maxParts < 1) maxParts = 1;
  if (size / partSize >= maxParts) partSize = size / maxParts + 1;
  return partSize;
}

int64_t uploadPartCount(int64_t size, int64_t partSize) {
  if (size <= 0) return 1;
  return (size + partSize - 1) / partSize;
}

}  // namespace bf

namespace bf {

std::optional<std::string> resumeRange(std::string_view range, int64_t delivered) {
  if (range.empty()) return "bytes=" + std::to_string(delivered) + "-";
  if (range.substr(0, 6) != "bytes=") return std::nullopt;
  std::string_view bounds = range.substr(6);
  size_t dash = bounds.find('-');
  if (dash == std::string_view::npos || dash == 0 || bounds.find(',') != std::string_view::npos) {
    return std::nullopt;
  }
  int64_t first = 0;
  auto [p, ec] = std::from_chars(bounds.data(), bounds.data() + dash, first);
  if (ec != std::errc() || p != bounds.data() + dash) return std::nullopt;
  std::string_view last = bounds.substr(dash + 1);
  if (!last.empty()) {
    int64_t l = 0;
    auto [q, ec2] = std::from_chars(last.data(), last.data() + last.size(), l);
    if (ec2 != std::errc() || q != last.data() + last.size()) return std::nullopt;
  }
  return "bytes=" + std::to_string(first + delivered) + "-" + std::string(last);
}

}  // namespace bf
