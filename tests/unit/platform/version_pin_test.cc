// The pure parts of pinning a download to one object version: reading an answer's Content-Range
// strictly, comparing an answer's version with the pinned one, and the pin itself (first answer
// pins, later ones agree or are refused with the version to start again from).
#include "src/platform/version_pin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace bf {
namespace {

TEST(ContentRange, ParsesOnlyWellFormedRanges) {
  struct Case {
    const char* text;
    bool ok;
    int64_t first, last, total;  // total -1: "*"
  };
  const Case cases[] = {
      {"bytes 0-9/25", true, 0, 9, 25},
      {"bytes 0-0/1", true, 0, 0, 1},
      {"bytes 24-24/25", true, 24, 24, 25},
      {"bytes 0-9/*", true, 0, 9, -1},
      {"bytes 9223372036854775806-9223372036854775806/9223372036854775807", true,
       9223372036854775806, 9223372036854775806, 9223372036854775807},
      // The total must lie beyond the last byte: an answer claiming less than it sends.
      {"bytes 0-9/9", false, 0, 0, 0},
      {"bytes 0-65535/40000", false, 0, 0, 0},
      {"bytes 10-9/25", false, 0, 0, 0},
      // Describes no bytes (a 416 answer's form).
      {"bytes */25", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"bytes=0-9/25", false, 0, 0, 0},
      {"items 0-9/25", false, 0, 0, 0},
      {"bytes 0-9", false, 0, 0, 0},
      {"bytes 0-9/", false, 0, 0, 0},
      {"bytes -1-9/25", false, 0, 0, 0},
      {"bytes +0-9/25", false, 0, 0, 0},
      {"bytes 0-+9/25", false, 0, 0, 0},
      {"bytes 0-9/+25", false, 0, 0, 0},
      {"bytes 0 -9/25", false, 0, 0, 0},
      {"bytes 0-9/25 ", false, 0, 0, 0},
      {"bytes 0-9/25x", false, 0, 0, 0},
      {"bytes 0-9/2*", false, 0, 0, 0},
      {"bytes 0-9/99999999999999999999", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ContentRange> r = parseContentRange(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->first, c.first);
    EXPECT_EQ(r->last, c.last);
    EXPECT_EQ(r->length(), c.last - c.first + 1);
    EXPECT_EQ(r->total.value_or(-1), c.total);
  }
}

ObjectVersion version(std::string etag, int64_t size, std::string lastModified = {}) {
  ObjectVersion v;
  v.etag = std::move(etag);
  v.size = size;
  v.lastModified = std::move(lastModified);
  return v;
}

const char* const kMonday = "Mon, 02 Jan 2006 15:04:05 GMT";
const char* const kTuesday = "Tue, 03 Jan 2006 15:04:05 GMT";

TEST(VersionDifference, WhatMakesAnAnswerAnotherVersion) {
  struct Case {
    const char* name;
    ObjectVersion pinned, answer;
    const char* difference;  // "" when they agree
  };
  const Case cases[] = {
      {"the same", version("\"a1\"", 10, kMonday), version("\"a1\"", 10, kMonday), ""},
      {"quotes, weak mark and case aside", version("\"AB12\"", 10), version("W/ab12", 10), ""},
      {"another ETag", version("\"a1\"", 10), version("\"b2\"", 10),
       "ETag \"b2\" instead of \"a1\""},
      {"an ETag where the pinned answer had none", version("", 10), version("\"b2\"", 10),
       "ETag \"b2\" instead of (none)"},
      {"no ETag where the pinned answer had one", version("\"a1\"", 10), version("", 10),
       "ETag (none) instead of \"a1\""},
      {"a smaller size", version("\"a1\"", 300), version("\"a1\"", 100), "size 100 instead of 300"},
      {"a larger size", version("\"a1\"", 100), version("\"a1\"", 300), "size 300 instead of 100"},
      {"an empty object against a size", version("\"a1\"", 5), version("\"a1\"", 0),
       "size 0 instead of 5"},
      {"a size that one of them does not state", version("\"a1\"", -1), version("\"a1\"", 7), ""},
      {"the same ETag, replaced later (A-B-A)", version("\"a1\"", 10, kMonday),
       version("\"a1\"", 10, kTuesday),
       "Last-Modified \"Tue, 03 Jan 2006 15:04:05 GMT\" instead of \"Mon, 02 Jan 2006 "
       "15:04:05 GMT\""},
      {"a Last-Modified that one of them does not state", version("\"a1\"", 10),
       version("\"a1\"", 10, kTuesday), ""},
      {"the ETag is told first", version("\"a1\"", 10, kMonday), version("\"b2\"", 20, kTuesday),
       "ETag \"b2\" instead of \"a1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(versionDifference(c.pinned, c.answer), c.difference);
  }
}

TEST(VersionPin, FirstAnswerPinsAndLaterOnesAgreeOrAreRefused) {
  VersionPin pin;
  EXPECT_FALSE(pin.pinned());
  EXPECT_EQ(pin.etag(), "");
  ASSERT_EQ(pin.admit(version("\"a1\"", -1)), nullptr);
  EXPECT_TRUE(pin.pinned());
  EXPECT_EQ(pin.etag(), "\"a1\"");

  // What the first answer did not state, the first later one that states it fills in; from then
  // on it is held to it.
  ASSERT_EQ(pin.admit(version("\"a1\"", 300, kMonday)), nullptr);
  EXPECT_EQ(pin.version().size, 300);
  EXPECT_EQ(pin.version().lastModified, kMonday);

  // A disagreement names both versions and leaves the pin as it was.
  Err e = pin.admit(version("\"a1\"", 100, kMonday));
  const auto* vc = findAs<VersionChangedError>(e);
  ASSERT_NE(vc, nullptr);
  EXPECT_EQ(vc->answer().size, 100);
  EXPECT_EQ(vc->pinned().size, 300);
  EXPECT_NE(e->text().find("size 100 instead of 300"), std::string::npos) << e->text();
  EXPECT_EQ(pin.version().size, 300);
  EXPECT_NE(pin.admit(version("\"b2\"", 300, kMonday)), nullptr);
  EXPECT_EQ(pin.etag(), "\"a1\"");
  EXPECT_EQ(pin.admit(version("\"a1\"", 300, kMonday)), nullptr);
}

TEST(VersionPin, PinnedFromTheStartRefusesEveryOtherVersion) {
  // A transfer that starts again is held to the version it starts from, the first answer too.
  VersionPin pin(version("\"b2\"", 200, kTuesday));
  EXPECT_TRUE(pin.pinned());
  EXPECT_EQ(pin.etag(), "\"b2\"");
  EXPECT_NE(pin.admit(version("\"a1\"", 300, kMonday)), nullptr);
  EXPECT_EQ(pin.admit(version("\"b2\"", 200, kTuesday)), nullptr);

  VersionPin unpinned{std::optional<ObjectVersion>()};
  EXPECT_FALSE(unpinned.pinned());
}

TEST(VersionPin, ManyThreadsOneVersion) {
  // Parts of one transfer answered at once: exactly the answers of the pinned version pass.
  VersionPin pin;
  ASSERT_EQ(pin.admit(version("\"a1\"", 300)), nullptr);
  std::atomic<int> agreed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&pin, &agreed, t] {
      for (int i = 0; i < 200; ++i) {
        const bool same = (i + t) % 2 == 0;
        if (pin.admit(version(same ? "\"a1\"" : "\"b2\"", 300)) == nullptr) ++agreed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(agreed, 8 * 100);
  EXPECT_EQ(pin.etag(), "\"a1\"");
}

}  // namespace
}  // namespace bf
