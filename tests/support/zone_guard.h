// Test helper: sets the TZ environment variable for one scope (through ScopedEnv, so the old
// value comes back also when an assertion leaves the test early) and reloads the zone on entry
// and on exit. Not thread-safe (setenv); use only in single-threaded tests.
#pragma once

#include <time.h>

#include <optional>
#include <string>

#include "tests/support/scoped_env.h"

namespace bf {

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) : env_(std::in_place, "TZ", std::string(tz)) { tzset(); }
  ~ZoneGuard() {
    env_.reset();  // TZ as it was, then the zone it names
    tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<testutil::ScopedEnv> env_;
};

}  // namespace bf
