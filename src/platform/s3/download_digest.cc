#include "src/platform/s3/download_digest.h"

#include <charconv>

#include "src/platform/s3/etag_digest.h"
#include "src/util/ascii.h"

namespace bf {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

bool isMd5Hex(std::string_view s) {
  if (s.size() != 32) return false;
  for (char ch : s) {
    if (asciiHexValue(static_cast<unsigned char>(ch)) < 0) return false;
  }
  return true;
}

bool fits(int64_t total, int parts, int64_t size) {
  if (size <= 0 || parts <= 0) return false;
  // parts * size >= total without overflow, and (parts - 1) * size < total.
  if (size >= (total + parts - 1) / parts) {
    return parts == 1 || size <= (total - 1) / (parts - 1);
  }
  return false;
}

}  // namespace

DigestPlan digestPlanFor(std::string_view etag, const HeaderList& headers) {
  DigestPlan plan;
  const std::string sse =
      asciiLower(findHeader(headers, "x-amz-server-side-encryption").value_or(""));
  if (sse.rfind("aws:kms", 0) == 0 ||
      findHeader(headers, "x-amz-server-side-encryption-customer-algorithm")) {
    plan.why = "the object is encrypted with SSE-KMS or SSE-C, its ETag is no MD5 of its bytes";
    return plan;
  }
  etag = unquotedEtag(etag);
  if (isMd5Hex(etag)) {
    plan.kind = DigestPlan::Kind::kWhole;
    return plan;
  }
  const size_t dash = etag.find('-');
  int parts = 0;
  if (dash != std::string_view::npos && isMd5Hex(etag.substr(0, dash))) {
    const std::string_view count = etag.substr(dash + 1);
    auto [p, ec] = std::from_chars(count.data(), count.data() + count.size(), parts);
    if (ec != std::errc() || p != count.data() + count.size() || count.front() == '0') parts = 0;
  }
  if (parts <= 0 || parts > 10000) {
    plan.why = "its ETag is not an MD5";
    return plan;
  }
  plan.kind = parts == 1 ? DigestPlan::Kind::kWhole : DigestPlan::Kind::kParts;
  plan.parts = parts;
  return plan;
}

bool etagIsMd5OfBytes(std::string_view etag, const HeaderList& headers) {
  const DigestPlan plan = digestPlanFor(etag, headers);
  return plan.kind == DigestPlan::Kind::kWhole && plan.parts == 0;
}

std::optional<int64_t> multipartPartSize(int64_t total, int parts, int64_t reported, int64_t own) {
  if (total <= 0 || parts <= 0) return std::nullopt;
  if (reported > 0)
    return fits(total, parts, reported) ? std::optional<int64_t>(reported) : std::nullopt;
  if (fits(total, parts, own)) return own;
  // Whole MiB from the smallest size that can hold the total on.
  const int64_t least = (total + parts - 1) / parts;
  const int64_t first = (least + kMiB - 1) / kMiB * kMiB;
  if (!fits(total, parts, first)) return std::nullopt;
  if (!fits(total, parts, first + kMiB)) return first;
  if (total % parts == 0 && (total / parts) % kMiB == 0) return total / parts;
  return std::nullopt;
}

}  // namespace bf
