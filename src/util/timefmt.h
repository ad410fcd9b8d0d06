// Time texts used across the program: RFC 3339 parsing and UTC formatting (as Go's
// time.RFC3339 layout reads and writes them), the log-file time stamp, and the host's local
// offset from UTC. Pure functions over the local time zone database; safe from any thread
// (localtime_r, no change of the environment).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace bf {

using SysTime = std::chrono::system_clock::time_point;

// Parses "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)". The fraction may have any number
// of digits (nanoseconds are kept, further digits dropped). Returns false, leaving *out
// untouched, for any other text or an out-of-range field (month 13, February 30, hour 24,
// minute or second 60, offset hour 24 or more).
bool parseRFC3339(std::string_view text, SysTime* out);

// "2006-01-02T15:04:05Z": the time in UTC, in whole seconds (a fraction is dropped).
std::string formatRFC3339UTC(SysTime t);
// The same text for a count of seconds since 1970 (a file's time as the file system holds it),
// exact for every 64-bit value: no nanosecond clock in between, which would wrap after the
// year 2262. Years beyond 9999 take more than four digits.
std::string formatEpochSecondsUTC(int64_t epochSeconds);

// The log-file stamp in local time: "2006-01-02_15:04:05.000-0700" (milliseconds truncated,
// zone offset as a sign and four digits).
std::string formatLogTime(SysTime t);

// The local time zone's offset from UTC in seconds at time t (east positive).
int localOffsetSeconds(SysTime t);

}  // namespace bf
