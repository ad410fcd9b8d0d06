#include "src/platform/s3/download_digest.h"

#include <charconv>

#include "src/platform/s3/etag_digest.h"
#include "src/util/ascii.h"

namespace bf {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

constexpr size_t kDigestChars = 32;

// The characters of s that are no hex digits.
int nonHexChars(std::string_view s) {
  int n = 0;
  for (char ch : s) n += asciiHexValue(static_cast<unsigned char>(ch)) < 0;
  return n;
}

// A part count: 1 to 10000 in decimal, without a sign or a leading zero.
bool partCount(std::string_view text, int* parts) {
  if (text.empty() || text.front() == '0') return false;
  int n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || n < 1 || n > 10000) return false;
  *parts = n;
  return true;
}

// The longest text a damaged part count can be: one of up to five digits, each possibly flipped.
constexpr size_t kMaxCountChars = 5;

bool fits(int64_t total, int parts, int64_t size) {
  if (size <= 0 || parts <= 0) return false;
  // parts * size >= total without overflow, and (parts - 1) * size < total.
  if (size >= (total + parts - 1) / parts) {
    return parts == 1 || size <= (total - 1) / (parts - 1);
  }
  return false;
}

}  // namespace

EtagForm classifyEtag(std::string_view etag) {
  etag = unquotedEtag(etag);
  EtagForm f;
  if (etag.size() < kDigestChars) return f;
  const int foreign = nonHexChars(etag.substr(0, kDigestChars));
  if (foreign > kMaxDamagedChars) return f;
  if (etag.size() == kDigestChars) {
    f.shape = foreign == 0 ? EtagShape::kMd5 : EtagShape::kDamaged;
    return f;
  }
  if (etag[kDigestChars] != '-') return f;
  const std::string_view count = etag.substr(kDigestChars + 1);
  int parts = 0;
  if (foreign == 0 && partCount(count, &parts)) {
    f.shape = EtagShape::kMultipart;
    f.parts = parts;
  } else if (!count.empty() && count.size() <= kMaxCountChars) {
    f.shape = EtagShape::kDamaged;
  }
  return f;
}

DigestPlan digestPlanFor(std::string_view etag, const HeaderList& headers) {
  DigestPlan plan;
  const std::string sse =
      asciiLower(findHeader(headers, "x-amz-server-side-encryption").value_or(""));
  if (sse.rfind("aws:kms", 0) == 0 ||
      findHeader(headers, "x-amz-server-side-encryption-customer-algorithm")) {
    plan.why = "the object is encrypted with SSE-KMS or SSE-C, its ETag is no MD5 of its bytes";
    return plan;
  }
  const EtagForm form = classifyEtag(etag);
  switch (form.shape) {
    case EtagShape::kMd5:
      plan.kind = DigestPlan::Kind::kWhole;
      break;
    case EtagShape::kMultipart:
      plan.kind = form.parts == 1 ? DigestPlan::Kind::kWhole : DigestPlan::Kind::kParts;
      plan.parts = form.parts;
      break;
    case EtagShape::kDamaged:
      plan.kind = DigestPlan::Kind::kDamaged;
      plan.why = "its ETag " + std::string(etag) +
                 " has the form of a digest with characters that no digest has: a damaged answer";
      break;
    case EtagShape::kOther:
      plan.why = "its ETag is not an MD5";
      break;
  }
  return plan;
}

bool etagIsMd5OfBytes(std::string_view etag, const HeaderList& headers) {
  const DigestPlan plan = digestPlanFor(etag, headers);
  return plan.kind == DigestPlan::Kind::kWhole && plan.parts == 0;
}

std::optional<std::string> partLengthsContradiction(int64_t total, int parts,
                                                    const std::vector<PartAnswer>& answers) {
  if (parts <= 0 || answers.size() != static_cast<size_t>(parts)) {
    return "the store told " + std::to_string(answers.size()) + " part lengths for " +
           std::to_string(parts) + " parts";
  }
  int64_t at = 0;
  for (size_t i = 0; i < answers.size(); ++i) {
    const PartAnswer& a = answers[i];
    const std::string part = "part " + std::to_string(i + 1);
    if (!a.counted) return part + "'s answer does not give the object's part count";
    if (a.length <= 0) return part + " has " + std::to_string(a.length) + " bytes";
    if (a.objectSize && *a.objectSize != total) {
      return part + "'s answer states an object of " + std::to_string(*a.objectSize) +
             " bytes, not " + std::to_string(total);
    }
    if (a.first && *a.first != at) {
      return part + " starts at byte " + std::to_string(*a.first) +
             ", the parts before it end at " + std::to_string(at);
    }
    if (a.length > total - at) {
      return "parts 1 to " + std::to_string(i + 1) + " hold more than the object's " +
             std::to_string(total) + " bytes";
    }
    at += a.length;
  }
  if (at != total) {
    return "the parts hold " + std::to_string(at) + " of the object's " + std::to_string(total) +
           " bytes";
  }
  return std::nullopt;
}

bool evenPartsMakeUp(int64_t total, int parts, int64_t firstLength, int64_t lastLength) {
  if (parts <= 0 || firstLength <= 0 || lastLength <= 0 || lastLength > firstLength) return false;
  if (parts == 1) return firstLength == total && lastLength == total;
  if (lastLength >= total) return false;
  const int64_t rest = total - lastLength;
  return rest % (parts - 1) == 0 && rest / (parts - 1) == firstLength;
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
