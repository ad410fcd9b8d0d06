#include "src/platform/s3/s3_retry.h"

#include <algorithm>

#include "src/errors/store_errors.h"
#include "src/platform/http/http_error.h"

namespace bf {

bool isRetryableStatus(int httpStatus, std::string_view code) {
  // The last two: a body that reached the store other than it was sent (its Content-MD5 or
  // payload hash differs), which the store refused before storing anything; sent again, it
  // comes through like a body cut short.
  static constexpr std::string_view kCodes[] = {"SlowDown",
                                                "RequestTimeout",
                                                "InternalError",
                                                "ServiceUnavailable",
                                                "Throttling",
                                                "ThrottlingException",
                                                "RequestThrottled",
                                                "RequestLimitExceeded",
                                                "RequestTimeoutException",
                                                "BadDigest",
                                                "XAmzContentSHA256Mismatch"};
  for (auto c : kCodes) {
    if (code == c) return true;
  }
  if (httpStatus == 408 || httpStatus == 429) return true;
  return httpStatus >= 500 && httpStatus != 501 && httpStatus <= 599;
}

bool isRetryableFailure(const Err& err) {
  if (!err) return false;
  // Only the outermost error decides: a reader or sink failure that wraps something else is
  // still the caller's own failure.
  if (auto* t = dynamic_cast<const HttpTransportError*>(err.get())) {
    using K = HttpTransportError::Kind;
    switch (t->kind()) {
      case K::kConnect:
      case K::kTimeout:
      case K::kHeaderTimeout:
      case K::kBroken:
        return true;
      default:
        return false;
    }
  }
  if (auto* s = dynamic_cast<const S3Error*>(err.get())) {
    if (s->emptyCredentials()) return false;
    return isRetryableStatus(s->httpStatus(), s->code());
  }
  return false;
}

std::chrono::milliseconds retryDelay(int attempt, double jitter01) {
  attempt = std::clamp(attempt, 0, 30);
  int64_t full = kRetryBase.count();
  for (int i = 0; i < attempt && full < kRetryCap.count(); ++i) full *= 2;
  full = std::min<int64_t>(full, kRetryCap.count());
  jitter01 = std::clamp(jitter01, 0.0, 1.0);
  return std::chrono::milliseconds(full / 2 + static_cast<int64_t>(jitter01 * (full / 2)));
}

}  // namespace bf
