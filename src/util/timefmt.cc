#include "src/util/timefmt.h"

#include <time.h>

#include <cstdio>

namespace bf {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads exactly n decimal digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, int* v) {
  if (pos + n > s.size()) return false;
  int r = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    r = r * 10 + (c - '0');
  }
  *v = r;
  return true;
}

struct tm localTm(SysTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; take the floor so that a time just before a second stays in it.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  struct tm tm {};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

bool parseRFC3339(std::string_view s, SysTime* out) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &month) ||
      s[7] != '-' || !digits(s, 8, 2, &day) || s[10] != 'T' || !digits(s, 11, 2, &hour) ||
      s[13] != ':' || !digits(s, 14, 2, &minute) || s[16] != ':' || !digits(s, 17, 2, &second)) {
    return false;
  }
  if (hour > 23 || minute > 59 || second > 59) return false;
  std::chrono::year_month_day ymd{std::chrono::year(year),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return false;

  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return false;
  }

  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return false;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;

  const auto whole = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
                     std::chrono::minutes(minute) + seconds(second) - seconds(offset);
  // A time point holds nanoseconds in 64 bits (the years 1678 to 2261): a time outside that
  // range cannot be represented and is no time this program can use.
  const int64_t secs = std::chrono::duration_cast<seconds>(whole.time_since_epoch()).count();
  constexpr int64_t kLimit =
      std::chrono::duration_cast<seconds>(SysTime::duration::max()).count() - 1;
  if (secs > kLimit || secs < -kLimit) return false;
  *out = std::chrono::time_point_cast<SysTime::duration>(whole) + nanoseconds(nanos);
  return true;
}

std::string formatRFC3339UTC(SysTime t) {
  return formatEpochSecondsUTC(std::chrono::floor<seconds>(t).time_since_epoch().count());
}

std::string formatEpochSecondsUTC(int64_t epochSeconds) {
  // Days and seconds of the day, rounded towards the past; then the civil date of the day
  // (proleptic Gregorian calendar, eras of 400 years), all in 64-bit integers, so that any time
  // a file system can hold keeps its own date.
  int64_t day = epochSeconds / 86400;
  int64_t sod = epochSeconds % 86400;
  if (sod < 0) {
    sod += 86400;
    --day;
  }
  const int64_t z = day + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;                             // [1, 31]
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;                                // [1, 12]
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                static_cast<long long>(sod % 60));
  return buf;
}

std::string formatLogTime(SysTime t) {
  struct tm tm = localTm(t);
  auto sinceSecond = t - std::chrono::floor<seconds>(t);
  int ms =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(sinceSecond).count());
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d_%02d:%02d:%02d.%03d%c%02ld%02ld",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                sign, off / 3600, (off % 3600) / 60);
  return buf;
}

int localOffsetSeconds(SysTime t) { return static_cast<int>(localTm(t).tm_gmtoff); }

}  // namespace bf
