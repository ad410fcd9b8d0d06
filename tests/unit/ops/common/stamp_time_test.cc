// Stamp times: an object's time shifted by the local zone's offset at that instant, written as
// RFC 3339 UTC at whole seconds, and the way back from a stamp to the instant. Expected stamps
// are golden strings (checked with `TZ=<zone> date -d <instant>`) and, over a whole year, the C
// library's own wall-clock time of each instant; neither comes from the code under test.
#include "src/ops/common/stamp_time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/zone_guard.h"

namespace bf {
namespace {

SysTime utc(const char* text) {
  SysTime t{};
  EXPECT_TRUE(parseRFC3339(text, &t)) << text;
  return t;
}

// The stamp of an instant as the C library sees it: the wall-clock time that localtime_r gives
// for the instant's whole second in the current zone, labelled "Z".
std::string libcStamp(SysTime t) {
  const time_t secs =
      static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return "localtime_r failed";
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &local);
  return buf;
}

TEST(StampTime, LocalWallClockLabelledAsUtc) {
  struct Case {
    const char* tz;
    const char* instant;
    const char* want;
  } cases[] = {
      // Fractions of a second are cut, also before 1970.
      {"UTC", "2024-03-01T10:00:00.750Z", "2024-03-01T10:00:00Z"},
      {"Asia/Kolkata", "1969-12-31T23:59:59.500Z", "1970-01-01T05:29:59Z"},
      {"Etc/GMT-2", "2024-03-01T10:00:00.750Z", "2024-03-01T12:00:00Z"},  // two hours east
      {"Etc/GMT+5", "2024-03-01T10:00:00.750Z", "2024-03-01T05:00:00Z"},  // five hours west
      {"Asia/Kolkata", "2024-03-01T10:00:00.750Z", "2024-03-01T15:30:00Z"},
      {"Asia/Kathmandu", "2024-03-01T10:00:00Z", "2024-03-01T15:45:00Z"},
      {"America/St_Johns", "2024-03-01T10:00:00Z", "2024-03-01T06:30:00Z"},
      {"America/St_Johns", "2024-07-01T10:00:00Z", "2024-07-01T07:30:00Z"},
      // The zero time (an answer without Last-Modified) and a time before 1970.
      {"Asia/Kolkata", "1970-01-01T00:00:00Z", "1970-01-01T05:30:00Z"},
      {"Europe/Berlin", "1969-07-20T20:17:40Z", "1969-07-20T21:17:40Z"},
      // Across a day and a year.
      {"Pacific/Kiritimati", "2024-12-31T10:00:00Z", "2025-01-01T00:00:00Z"},
      {"America/Los_Angeles", "2024-01-01T03:00:00Z", "2023-12-31T19:00:00Z"},
      // The last second before and the first after each change of summer time.
      {"Europe/Berlin", "2024-03-31T00:59:59Z", "2024-03-31T01:59:59Z"},
      {"Europe/Berlin", "2024-03-31T01:00:00Z", "2024-03-31T03:00:00Z"},
      {"Europe/Berlin", "2024-10-27T00:59:59Z", "2024-10-27T02:59:59Z"},
      {"Europe/Berlin", "2024-10-27T01:00:00Z", "2024-10-27T02:00:00Z"},
      {"America/New_York", "2024-03-10T06:59:59Z", "2024-03-10T01:59:59Z"},
      {"America/New_York", "2024-03-10T07:00:00Z", "2024-03-10T03:00:00Z"},
      {"America/New_York", "2024-11-03T05:59:59Z", "2024-11-03T01:59:59Z"},
      {"America/New_York", "2024-11-03T06:00:00Z", "2024-11-03T01:00:00Z"},
      {"Australia/Sydney", "2024-04-06T15:59:59Z", "2024-04-07T02:59:59Z"},
      {"Australia/Sydney", "2024-04-06T16:00:00Z", "2024-04-07T02:00:00Z"},
      {"Australia/Sydney", "2024-10-05T15:59:59Z", "2024-10-06T01:59:59Z"},
      {"Australia/Sydney", "2024-10-05T16:00:00Z", "2024-10-06T03:00:00Z"},
      // Half an hour of summer time.
      {"Australia/Lord_Howe", "2024-04-06T14:59:59Z", "2024-04-07T01:59:59Z"},
      {"Australia/Lord_Howe", "2024-04-06T15:00:00Z", "2024-04-07T01:30:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.instant);
    ZoneGuard zone(c.tz);
    const SysTime t = utc(c.instant);
    // Fails when the machine lacks the zone's data (the C library then falls back to UTC).
    ASSERT_EQ(libcStamp(t), c.want) << "the table or the zone data";
    EXPECT_EQ(stampTimeText(t), c.want);
  }
}

TEST(StampTime, OffsetOfTheInstantNotOfNow) {
  ZoneGuard zone("Europe/Berlin");
  SysTime winter, summer;
  ASSERT_TRUE(parseRFC3339("2024-01-15T10:00:00Z", &winter));
  ASSERT_TRUE(parseRFC3339("2024-07-15T10:00:00Z", &summer));
  EXPECT_EQ(stampTimeText(winter), "2024-01-15T11:00:00Z");
  EXPECT_EQ(stampTimeText(summer), "2024-07-15T12:00:00Z");
}

// -m carries a stamp time; If-Modified-Since needs the instant it stands for. East of UTC the
// stamp reads later than the instant, west of UTC earlier, and across a zone change the offset
// of the instant itself counts. A wall-clock time that a change repeats stands for two instants
// and one that a change skips for none; either neighbour is then accepted.
TEST(StampTime, StampTimeBackToTheInstant) {
  struct Case {
    const char* tz;
    const char* stamp;
    std::vector<const char*> instants;  // the answers accepted
    bool onTheClock;                    // false: the change skips this wall-clock time
  } cases[] = {
      {"UTC", "2024-03-01T10:00:00Z", {"2024-03-01T10:00:00Z"}, true},
      {"Asia/Tokyo", "2024-03-01T19:00:00Z", {"2024-03-01T10:00:00Z"}, true},
      {"Etc/GMT+5", "2024-02-29T21:00:00Z", {"2024-03-01T02:00:00Z"}, true},
      {"Asia/Kolkata", "2024-03-02T05:15:00Z", {"2024-03-01T23:45:00Z"}, true},
      {"Europe/Berlin", "2024-07-15T12:00:00Z", {"2024-07-15T10:00:00Z"}, true},
      // 03:30 local on the day summer time starts is 01:30 UTC.
      {"Europe/Berlin", "2024-03-31T03:30:00Z", {"2024-03-31T01:30:00Z"}, true},
      // Half an hour before the change: the stamp read as an instant lies after it.
      {"Europe/Berlin", "2024-03-31T01:30:00Z", {"2024-03-31T00:30:00Z"}, true},
      {"Europe/Berlin",
       "2024-03-31T02:30:00Z",
       {"2024-03-31T00:30:00Z", "2024-03-31T01:30:00Z"},
       false},
      // Half an hour before summer time ends, the stamp read as an instant lies after the end.
      {"Europe/Berlin", "2024-10-27T01:30:00Z", {"2024-10-26T23:30:00Z"}, true},
      {"Europe/Berlin",
       "2024-10-27T02:30:00Z",
       {"2024-10-27T00:30:00Z", "2024-10-27T01:30:00Z"},
       true},
      {"Europe/Berlin", "2024-10-27T03:30:00Z", {"2024-10-27T02:30:00Z"}, true},
      {"America/New_York", "2024-11-03T07:00:00Z", {"2024-11-03T12:00:00Z"}, true},
      {"America/New_York",
       "2024-11-03T01:30:00Z",
       {"2024-11-03T05:30:00Z", "2024-11-03T06:30:00Z"},
       true},
      {"America/New_York",
       "2024-03-10T02:30:00Z",
       {"2024-03-10T06:30:00Z", "2024-03-10T07:30:00Z"},
       false},
      {"Australia/Sydney",
       "2024-04-07T02:30:00Z",
       {"2024-04-06T15:30:00Z", "2024-04-06T16:30:00Z"},
       true},
      {"Australia/Sydney",
       "2024-10-06T02:30:00Z",
       {"2024-10-05T15:30:00Z", "2024-10-05T16:30:00Z"},
       false},
      {"Australia/Lord_Howe",
       "2024-04-07T01:45:00Z",
       {"2024-04-06T14:45:00Z", "2024-04-06T15:15:00Z"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.stamp);
    ZoneGuard zone(c.tz);
    std::vector<std::string> accepted;
    for (const char* instant : c.instants) {
      // The table itself, against the C library: an instant on the clock carries the stamp;
      // beside a skipped hour, neither neighbour does.
      ASSERT_EQ(libcStamp(utc(instant)) == c.stamp, c.onTheClock) << instant;
      accepted.push_back(instant);
    }
    const std::string got = formatRFC3339UTC(stampTimeToInstant(utc(c.stamp)));
    EXPECT_NE(std::find(accepted.begin(), accepted.end(), got), accepted.end()) << got;
  }
}

// Every half hour of a year (zones change on whole or half hours) in zones with summer time in
// either hemisphere, with offsets in half and quarter hours, and without any: the stamp is the C
// library's wall-clock time of the instant, and the instant read back from that stamp carries the
// same stamp (the instant itself, or in an hour that a change repeats, possibly the other one).
TEST(StampTime, AgreesWithTheCLibraryAllYear) {
  const char* zones[] = {"UTC",
                         "Europe/Berlin",
                         "America/New_York",
                         "Australia/Sydney",
                         "Australia/Lord_Howe",
                         "America/St_Johns",
                         "Asia/Kathmandu"};
  const SysTime end = utc("2025-01-01T00:00:00Z");
  for (const char* tz : zones) {
    SCOPED_TRACE(tz);
    ZoneGuard zone(tz);
    int failures = 0;  // a few are enough to show a fault
    for (SysTime t = utc("2024-01-01T00:00:00.250Z"); t < end && failures < 5;
         t += std::chrono::minutes(30)) {
      const std::string want = libcStamp(t);
      const std::string got = stampTimeText(t);
      if (got != want) {
        ADD_FAILURE() << formatRFC3339UTC(t) << ": stamp " << got << ", C library " << want;
        ++failures;
        continue;
      }
      SysTime stamp{};
      ASSERT_TRUE(parseRFC3339(want, &stamp)) << want;
      const SysTime back = stampTimeToInstant(stamp);
      if (libcStamp(back) != want) {
        ADD_FAILURE() << formatRFC3339UTC(t) << ": stamp " << want << " read back as "
                      << formatRFC3339UTC(back) << ", whose stamp is " << libcStamp(back);
        ++failures;
      }
    }
  }
}

}  // namespace
}  // namespace bf
