#include "src/ops/common/stamp_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "tests/support/zone_guard.h"

namespace bf {
namespace {

TEST(StampTime, LocalWallClockLabelledAsUtc) {
  SysTime t;
  ASSERT_TRUE(parseRFC3339("2024-03-01T10:00:00.750Z", &t));
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC", "2024-03-01T10:00:00Z"},
      {"Etc/GMT-2", "2024-03-01T12:00:00Z"},  // two hours east of UTC
      {"Etc/GMT+5", "2024-03-01T05:00:00Z"},  // five hours west
      {"Asia/Kolkata", "2024-03-01T15:30:00Z"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(stampTimeText(t), c.want) << c.tz;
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

}  // namespace
}  // namespace bf

namespace bf {
namespace {

// -m carries a stamp time; If-Modified-Since needs the instant it stands for. East of UTC the
// stamp reads later than the instant, west of UTC earlier, and across a zone change the offset
// of the instant itself counts.
TEST(StampTime, StampTimeBackToTheInstant) {
  struct Case {
    const char* tz;
    const char* instant;
  } cases[] = {
      {"UTC", "2024-03-01T10:00:00Z"},
      {"Asia/Tokyo", "2024-03-01T10:00:00Z"},
      {"Etc/GMT+5", "2024-03-01T02:00:00Z"},
      {"Asia/Kolkata", "2024-03-01T23:45:00Z"},
      {"Europe/Berlin", "2024-07-15T10:00:00Z"},
      // 03:30 local on the day summer time starts is 01:30 UTC; the stamp is 03:30Z.
      {"Europe/Berlin", "2024-03-31T01:30:00Z"},
      // Half an hour before the change: the stamp 01:30Z reads as an instant after it.
      {"Europe/Berlin", "2024-03-31T00:30:00Z"},
      {"America/New_York", "2024-11-03T12:00:00Z"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    SysTime instant, stamp;
    ASSERT_TRUE(parseRFC3339(c.instant, &instant));
    ASSERT_TRUE(parseRFC3339(stampTimeText(instant), &stamp));
    EXPECT_EQ(formatRFC3339UTC(stampTimeToInstant(stamp)), c.instant) << c.tz;
  }
}

}  // namespace
}  // namespace bf
