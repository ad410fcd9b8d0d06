#include "src/ops/s3/stamping.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "tests/unit/frontend/zone_guard.h"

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
