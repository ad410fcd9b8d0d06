#include "src/util/timefmt.h"

#include <gtest/gtest.h>
#include <time.h>

#include <optional>

#include "tests/support/test_support.h"

namespace bf {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

SysTime at(year_month_day d, nanoseconds sinceMidnight) {
  return time_point_cast<SysTime::duration>(sys_days(d) + sinceMidnight);
}

const SysTime kRef = at(2006y / 1 / 2, 15h + 4min + 5s);

TEST(ParseRFC3339, AcceptsZonesOffsetsAndFractions) {
  struct Case {
    const char* text;
    SysTime want;
  };
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", kRef},
      {"2006-01-02T15:04:05+00:00", kRef},
      {"2006-01-02T22:04:05+07:00", kRef},
      {"2006-01-02T11:34:05-03:30", kRef},
      {"2006-01-02T15:04:05.5Z", kRef + 500ms},
      {"2006-01-02T15:04:05,25Z", kRef + 250ms},
      {"2006-01-02T15:04:05.123456789Z", kRef + 123456789ns},
      {"2006-01-02T15:04:05.1234567891234Z", kRef + 123456789ns},
      {"2006-01-03T00:04:05.000+09:00", kRef},
      {"1970-01-01T00:00:00Z", SysTime{}},
      {"1969-12-31T23:59:59Z", SysTime{} - 1s},
      {"2024-02-29T00:00:00Z", at(2024y / 2 / 29, 0s)},
  };
  for (const auto& c : cases) {
    SysTime got{};
    EXPECT_TRUE(parseRFC3339(c.text, &got)) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(ParseRFC3339, RefusesOtherFormsAndLeavesTheOutput) {
  const char* cases[] = {
      "",
      "2006-01-02",
      "2006-01-02T15:04:05",        // no zone
      "2006-01-02 15:04:05Z",       // blank instead of T
      "2006-01-02t15:04:05Z",       // lower-case t
      "2006-01-02T15:04:05z",       // lower-case z
      "2006-1-02T15:04:05Z",        // one-digit month
      "2006-13-02T15:04:05Z",       // month 13
      "2006-00-02T15:04:05Z",       // month 0
      "2006-02-29T15:04:05Z",       // not a leap year
      "2006-01-32T15:04:05Z",       // day 32
      "2006-01-02T24:00:00Z",       // hour 24
      "2006-01-02T15:60:05Z",       // minute 60
      "2006-01-02T15:04:60Z",       // second 60
      "2006-01-02T15:04:05.Z",      // empty fraction
      "2006-01-02T15:04:05+0700",   // offset without colon
      "2006-01-02T15:04:05+07",     // short offset
      "2006-01-02T15:04:05+24:00",  // offset hour out of range
      "2006-01-02T15:04:05+07:60",  // offset minute out of range
      "2006-01-02T15:04:05Z ",      // trailing text
      " 2006-01-02T15:04:05Z",      // leading text
      "2006-01-02T15:04:05ZZ",
      "2999-01-01T00:00:00Z",  // beyond what a time point of nanoseconds holds
      "1600-01-01T00:00:00Z",  // before it
  };
  for (const char* c : cases) {
    SysTime got = kRef;
    EXPECT_FALSE(parseRFC3339(c, &got)) << c;
    EXPECT_EQ(got, kRef) << c << ": output changed on failure";
  }
}

TEST(FormatRFC3339UTC, WholeSecondsInUtcWithZ) {
  struct Case {
    SysTime t;
    const char* want;
  };
  const Case cases[] = {
      {SysTime{}, "1970-01-01T00:00:00Z"},
      {kRef, "2006-01-02T15:04:05Z"},
      {kRef + 999ms, "2006-01-02T15:04:05Z"},  // fraction dropped, not rounded
      {SysTime{} - 1ns, "1969-12-31T23:59:59Z"},
      {at(2024y / 2 / 29, 23h + 59min + 59s), "2024-02-29T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339UTC(c.t), c.want) << c.want;
}

// File times come as seconds; every one keeps its own date, also past the year 2262 where a
// nanosecond clock wraps (to 1677) and before 1970. Golden values from `date -u -d @N`.
TEST(FormatEpochSecondsUTC, EverySecondCountKeepsItsDate) {
  const struct {
    int64_t secs;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},           {-1, "1969-12-31T23:59:59Z"},
      {-86400, "1969-12-31T00:00:00Z"},      {951782400, "2000-02-29T00:00:00Z"},
      {4107542399, "2100-02-28T23:59:59Z"},  {4107542400, "2100-03-01T00:00:00Z"},
      {9223372036, "2262-04-11T23:47:16Z"},  {9223372037, "2262-04-11T23:47:17Z"},
      {15032385535, "2446-05-10T22:38:55Z"}, {253402300799, "9999-12-31T23:59:59Z"},
      {-9223372037, "1677-09-21T00:12:43Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatEpochSecondsUTC(c.secs), c.want) << c.secs;
}

TEST(FormatRFC3339UTC, RoundTripsThroughParse) {
  SysTime t = kRef + 12345s;
  SysTime back{};
  ASSERT_TRUE(parseRFC3339(formatRFC3339UTC(t), &back));
  EXPECT_EQ(back, t);
}

// Sets TZ for the test and reloads the zone; puts both back afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void useZone(const char* tz) {
    env_.emplace("TZ", tz);
    tzset();
  }
  void TearDown() override {
    env_.reset();
    tzset();
  }

 private:
  std::optional<testutil::ScopedEnv> env_;
};

TEST_F(ZoneTest, LogTimeAndOffset) {
  const SysTime t = at(2021y / 3 / 4, 5h + 6min + 7s + 89999us);
  const SysTime summer = at(2021y / 7 / 4, 5h + 6min + 7s);
  struct Case {
    const char* tz;
    SysTime t;
    const char* want;
    int offset;
  };
  const Case cases[] = {
      {"UTC0", t, "2021-03-04_05:06:07.089+0000", 0},
      {"IST-5:30", t, "2021-03-04_10:36:07.089+0530", 19800},
      {"EST5", t, "2021-03-04_00:06:07.089-0500", -18000},
      {"NST3:30", t, "2021-03-04_01:36:07.089-0330", -12600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", t, "2021-03-04_06:06:07.089+0100", 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", summer, "2021-07-04_07:06:07.000+0200", 7200},
  };
  for (const auto& c : cases) {
    useZone(c.tz);
    EXPECT_EQ(formatLogTime(c.t), c.want) << c.tz;
    EXPECT_EQ(localOffsetSeconds(c.t), c.offset) << c.tz;
  }
}

}  // namespace
}  // namespace bf
