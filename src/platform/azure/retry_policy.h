// When a failed try of a blob service request is tried again, and how long to wait first.
// Pure functions (the jitter is passed in), so the policy is tested deterministically.
#pragma once

#include <chrono>
#include <string>

namespace bf::azure {

// How one try ended, as far as retrying cares.
struct TryOutcome {
  bool cancelled = false;       // the call context was cancelled
  bool transportError = false;  // no complete answer: connect failure, broken connection, time-out
  int httpStatus = 0;           // status of a complete answer, 0 without one
  std::string serviceCode;      // the service's error code, may be empty
};

// True when another try may succeed: connection failures, broken transfers and time-outs;
// 408, 429, 500, 502, 503 and 504; and the service's throttling and transient codes
// (ServerBusy, OperationTimedOut, InternalError) and a body refused for its Content-MD5
// (Md5Mismatch) whatever the status. Never after cancellation.
bool shouldRetry(const TryOutcome& o);

struct RetrySettings {
  int maxRetries = 3;  // tries after the first
  std::chrono::milliseconds retryDelay{800};
  std::chrono::milliseconds maxRetryDelay{60000};
  std::chrono::milliseconds tryTimeout{0};  // 0: a single try has no time limit of its own
};

// The pause before retry number `retry` (1 for the first retry): retryDelay doubled per retry,
// capped at maxRetryDelay, then scaled by a jitter factor from [0.8, 1.2) chosen by jitter01
// (a number in [0, 1)).
std::chrono::milliseconds backoffDelay(const RetrySettings& s, int retry, double jitter01);

}  // namespace bf::azure
