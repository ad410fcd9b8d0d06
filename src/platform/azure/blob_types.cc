#include "src/platform/azure/blob_types.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace bf::azure {

namespace {

bool digits(const std::string& s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string formatHttpDate(SysTime t) {
  using namespace std::chrono;
  sys_days day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss<seconds> tod(floor<seconds>(t - day));
  weekday wd(day);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()));
  return buf;
}

bool parseHttpDate(const std::string& s, SysTime* out) {
  // "Mon, 02 Jan 2006 15:04:05 GMT": fixed layout, 29 characters.
  if (s.size() != 29 || s.compare(3, 2, ", ") != 0 || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.compare(25, 4, " GMT") != 0) {
    return false;
  }
  bool dayOk = false;
  for (const char* d : kDays) dayOk = dayOk || s.compare(0, 3, d) == 0;
  if (!dayOk) return false;
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (s.compare(8, 3, kMonths[i]) == 0) month = i;
  }
  int day, year, hh, mm, ss;
  if (month < 0 || !digits(s, 5, 2, &day) || !digits(s, 12, 4, &year) || !digits(s, 17, 2, &hh) ||
      !digits(s, 20, 2, &mm) || !digits(s, 23, 2, &ss)) {
    return false;
  }
  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int maxDay = month == 1 && !leap ? 28 : kDaysIn[month];
  if (day < 1 || day > maxDay || hh > 23 || mm > 59 || ss > 60) return false;
  std::chrono::sys_days date =
      std::chrono::year_month_day(std::chrono::year(year), std::chrono::month(month + 1),
                                  std::chrono::day(static_cast<unsigned>(day)));
  *out =
      SysTime(date) + std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss);
  return true;
}

}  // namespace bf::azure
