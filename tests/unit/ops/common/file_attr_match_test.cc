// The currency test of cached files (-T and -E against the object's time and ETag) and the
// reading of the numbers that the size and cached-bits texts hold.
#include "src/ops/common/file_attr_match.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <limits>

#include "src/ops/common/dir_entries.h"
#include "src/ops/common/stamp_time.h"
#include "tests/support/zone_guard.h"

namespace bf {
namespace {

// Checks when a cached file still counts as current, and how decimal texts become numbers. The
// first two tests fill a config with the file's recorded time and ETag and ask fileAttrMatch about
// an object; each holds one attribute equal so that the other decides. The last test covers
// parseSignedDecimal, which reports success through a flag beside its result.
int64_t epochSeconds(SysTime t) {
  // duration_cast cuts toward zero, which rounds down only from 1970 on: -0.5 s would give 0, not
  // -1. The dates used here are in 2024.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TEST(FileAttrMatch, TimeInEveryZone) {
  SysTime lastModified;
  ASSERT_TRUE(parseRFC3339("2024-07-15T10:00:00.750Z", &lastModified));
  const int64_t sameSecond = epochSeconds(lastModified);  // .750 is cut off
  struct Case {
    const char* tz;
    int64_t fileTimeSec;
    bool want;
  } cases[] = {
      {"UTC", sameSecond, true},
      {"UTC", sameSecond + 1, false},
      {"Etc/GMT-2", sameSecond, true},  // east of UTC
      {"Etc/GMT+5", sameSecond, true},  // west of UTC
      {"Asia/Kolkata", sameSecond, true},
      {"Europe/Berlin", sameSecond, true},  // summer time at that instant
      {"Europe/Berlin", sameSecond - 3600, false},
      {"Etc/GMT+5", sameSecond - 1, false},
  };
  for (const auto& tc : cases) {
    // The zone has to be in force before toLocalTime runs, so the guard comes first in the loop
    // body.
    ZoneGuard zone(tc.tz);
    config c;
    c.fileTimeSec = tc.fileTimeSec;
    c.eTag = "\"abc\"";
    // A fresh copy for each row, so a shift made for one zone cannot carry over into the next.
    SysTime local = lastModified;
    toLocalTime(local);
    EXPECT_EQ(fileAttrMatch(c, local, "\"abc\""), tc.want) << tc.tz << " " << tc.fileTimeSec;
  }
}

TEST(FileAttrMatch, ETagAndSetetag) {
  ZoneGuard zone("UTC");
  SysTime lastModified;
  ASSERT_TRUE(parseRFC3339("2024-01-02T03:04:05Z", &lastModified));
  struct Case {
    const char* fileETag;
    const char* objectETag;
    bool setetag;
    bool want;
  } cases[] = {
      {"\"abc\"", "\"abc\"", false, true},
      {"x\"abc\"y", "\"abc\"", false, true},  // contained among other text
      {"none", "\"abc\"", false, true},
      {"prefix-none", "\"abc\"", false, true},
      {"\"abd\"", "\"abc\"", false, false},
      {"", "\"abc\"", false, false},
      {"\"abc\"", "\"abc\"", true, false},  // -setetag always refreshes
      {"none", "\"abc\"", true, false},
  };
  for (const auto& tc : cases) {
    config c;
    // The time matches in each row, which leaves the ETag and setetag to decide.
    c.fileTimeSec = epochSeconds(lastModified);
    c.eTag = tc.fileETag;
    c.setetag = tc.setetag;
    EXPECT_EQ(fileAttrMatch(c, lastModified, tc.objectETag), tc.want)
        << tc.fileETag << " vs " << tc.objectETag << " setetag " << tc.setetag;
  }
}

TEST(ParseSignedDecimal, SignedDigitsOnlyAndOverflowClampsAsAFailure) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* in;
    int64_t want;
    bool ok;
  } cases[] = {
      {"42", 42, true},
      {"+7", 7, true},
      {"-9", -9, true},
      {"007", 7, true},
      {"9223372036854775807", kMax, true},
      {"-9223372036854775808", kMin, true},
      {"9223372036854775808", kMax, false},
      {"-9223372036854775809", kMin, false},
      {"", 0, false},
      {"-", 0, false},
      {"abc", 0, false},
      {"12a", 0, false},
      {" 5", 0, false},
      {"1_000", 0, false},
  };
  for (const auto& tc : cases) {
    // Starts as the opposite of the expected flag, so a parser that never writes it fails the row.
    bool ok = !tc.ok;
    EXPECT_EQ(parseSignedDecimal(tc.in, &ok), tc.want) << tc.in;
    EXPECT_EQ(ok, tc.ok) << tc.in;
  }
}

}  // namespace
}  // namespace bf
