// The log line that says what a download checked of the bytes it wrote. Debug level: a cache
// whose objects cannot be checked (encrypted, ranged reads, ETags that are no digests) would
// otherwise log a line per file in every default run. Thread-safe.
#pragma once

#include <string>

#include "src/log/errorlog.h"

namespace bf {

void logContentCheck(const ErrorLogInfo* log, const std::string& object, bool verified,
                     const std::string& why);

}  // namespace bf
