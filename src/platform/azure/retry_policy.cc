#include "src/platform/azure/retry_policy.h"

#include <algorithm>

namespace bf::azure {

bool shouldRetry(const TryOutcome& o) {
  if (o.cancelled) return false;
  if (o.transportError) return true;
  // Md5Mismatch: a body that reached the service other than it was sent, refused before it was
  // stored; sent again, it comes through like a body cut short.
  if (o.serviceCode == "ServerBusy" || o.serviceCode == "OperationTimedOut" ||
      o.serviceCode == "InternalError" || o.serviceCode == "Md5Mismatch") {
    return true;
  }
  switch (o.httpStatus) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds backoffDelay(const RetrySettings& s, int retry, double jitter01) {
  using ms = std::chrono::milliseconds;
  if (retry < 1) retry = 1;
  int64_t base = s.retryDelay.count();
  int64_t cap = s.maxRetryDelay.count();
  int64_t d = base;
  for (int i = 1; i < retry && d < cap; ++i) d *= 2;
  d = std::min(d, cap);
  jitter01 = std::clamp(jitter01, 0.0, 1.0);
  double factor = 0.8 + 0.4 * jitter01;
  return ms(static_cast<int64_t>(static_cast<double>(d) * factor));
}

}  // namespace bf::azure
