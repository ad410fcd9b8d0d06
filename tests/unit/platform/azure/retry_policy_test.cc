#include "src/platform/azure/retry_policy.h"

#include <gtest/gtest.h>

namespace bf::azure {
namespace {

TEST(RetryPolicy, Classification) {
  struct Case {
    const char* name;
    TryOutcome o;
    bool retry;
  };
  const Case cases[] = {
      {"connection failure", {false, true, 0, ""}, true},
      {"cancelled transfer", {true, true, 0, ""}, false},
      {"cancelled after 503", {true, false, 503, "ServerBusy"}, false},
      {"408", {false, false, 408, ""}, true},
      {"429", {false, false, 429, ""}, true},
      {"500", {false, false, 500, "InternalError"}, true},
      {"502 without body", {false, false, 502, ""}, true},
      {"503 ServerBusy", {false, false, 503, "ServerBusy"}, true},
      {"504", {false, false, 504, ""}, true},
      {"501 not implemented", {false, false, 501, ""}, false},
      {"OperationTimedOut under 500", {false, false, 500, "OperationTimedOut"}, true},
      {"400 Md5Mismatch (body changed on the way)", {false, false, 400, "Md5Mismatch"}, true},
      {"400 InvalidHeaderValue", {false, false, 400, "InvalidHeaderValue"}, false},
      {"403 refused signature", {false, false, 403, "AuthenticationFailed"}, false},
      {"404 BlobNotFound", {false, false, 404, "BlobNotFound"}, false},
      {"409 ContainerAlreadyExists", {false, false, 409, "ContainerAlreadyExists"}, false},
      {"416 InvalidRange", {false, false, 416, "InvalidRange"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldRetry(c.o), c.retry) << c.name;
}

TEST(RetryPolicy, Backoff) {
  RetrySettings s;
  s.retryDelay = std::chrono::milliseconds(100);
  s.maxRetryDelay = std::chrono::milliseconds(1000);
  struct Case {
    int retry;
    double jitter;
    int64_t want;
  };
  const Case cases[] = {
      {1, 0.5, 100},   {2, 0.5, 200},      {3, 0.5, 400}, {4, 0.5, 800}, {5, 0.5, 1000},  // capped
      {60, 0.5, 1000},                      // no overflow for large retry numbers
      {1, 0.0, 80},    {1, 0.999999, 119},  // jitter bounds
      {0, 0.5, 100},                        // treated as the first retry
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backoffDelay(s, c.retry, c.jitter).count(), c.want) << c.retry << " " << c.jitter;
  }
}

}  // namespace
}  // namespace bf::azure
