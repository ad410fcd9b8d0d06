// Which failed S3 requests are worth sending again, and how long to wait before the next try.
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "src/errors/error.h"

namespace bf {

// True for transient failures: connection failures, time-outs (also awaiting response headers),
// connections broken mid-transfer, HTTP 408, 429 and 5xx other than 501, and the store codes
// SlowDown, RequestTimeout, InternalError, ServiceUnavailable, the throttling codes, and the
// refusals of a body that arrived other than sent (BadDigest, XAmzContentSHA256Mismatch).
// False for everything else, including errors of the caller's own body reader or sink.
bool isRetryableFailure(const Err& err);
bool isRetryableStatus(int httpStatus, std::string_view code);

// Capped exponential backoff with jitter: attempt 0 waits between half and all of kRetryBase,
// each further attempt doubles that, never more than kRetryCap. jitter01 in [0, 1).
inline constexpr std::chrono::milliseconds kRetryBase{100};
inline constexpr std::chrono::milliseconds kRetryCap{10000};
std::chrono::milliseconds retryDelay(int attempt, double jitter01);

}  // namespace bf
