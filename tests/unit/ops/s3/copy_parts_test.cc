// Part arithmetic of server-side copies and the bounded worker pool that copies the parts.
#include "src/ops/s3/copy_parts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "src/util/thread_start.h"

namespace bf {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;

TEST(CopyParts, SizeAndCount) {
  struct Case {
    const char* name;
    int64_t length;
    int64_t wantPartSize, wantParts;
  } cases[] = {
      {"empty object", 0, 128 * kMiB, 0},
      {"one byte", 1, 128 * kMiB, 1},
      {"exactly one part", 128 * kMiB, 128 * kMiB, 1},
      {"one byte over a part", 128 * kMiB + 1, 128 * kMiB, 2},
      {"300 MiB", 300 * kMiB, 128 * kMiB, 3},
      {"16 GiB is the last small-part size", 16 * kGiB, 128 * kMiB, 128},
      {"16 GiB + 1 byte takes 1 GiB parts", 16 * kGiB + 1, kGiB, 17},
  };
  for (const auto& c : cases) {
    const int64_t size = copyPartSize(c.length);
    EXPECT_EQ(size, c.wantPartSize) << c.name;
    EXPECT_EQ(copyPartCount(c.length, size), c.wantParts) << c.name;
  }
  // The test-only small part size applies to the same range of lengths.
  EXPECT_EQ(copyPartSize(12 * kMiB, 5 * kMiB), 5 * kMiB);
  EXPECT_EQ(copyPartCount(12 * kMiB, 5 * kMiB), 3);
}

TEST(CopyParts, RangesCoverTheObjectExactlyOnce) {
  struct Case {
    int64_t length, partSize;
    std::vector<std::string> want;
  } cases[] = {
      {300 * kMiB,
       128 * kMiB,
       {"bytes=0-134217727", "bytes=134217728-268435455", "bytes=268435456-314572799"}},
      {16 * kGiB + 1, kGiB, {}},  // only the last range is checked below
      {10, 4, {"bytes=0-3", "bytes=4-7", "bytes=8-9"}},
      {8, 4, {"bytes=0-3", "bytes=4-7"}},
  };
  for (const auto& c : cases) {
    const int64_t n = copyPartCount(c.length, c.partSize);
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(copyRangeText(static_cast<int64_t>(i), c.partSize, c.length), c.want[i]);
    }
    EXPECT_EQ(copyRangeText(n - 1, c.partSize, c.length),
              "bytes=" + std::to_string((n - 1) * c.partSize) + "-" + std::to_string(c.length - 1));
  }
}

// Records how many tasks run at once and which indices ran.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, maxRunning = 0;
  std::multiset<int64_t> ran;

  void enter(int64_t i) {
    std::lock_guard<std::mutex> g(mu);
    ran.insert(i);
    maxRunning = std::max(maxRunning, ++running);
    cv.notify_all();
  }
  void leave() {
    std::lock_guard<std::mutex> g(mu);
    --running;
  }
  // Waits (bounded, generously for a loaded machine) until `n` tasks have run at once.
  void awaitRunning(int n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(60), [&] { return maxRunning >= n; });
  }
};

TEST(CopyPartPool, AtMostNineInFlightAndEveryPartOnce) {
  Watch w;
  // The first nine tasks hold on until all nine run together, so the bound is really reached.
  Err e = runCopyParts(25, kCopyMaxInFlight, [&](int64_t i) -> Err {
    w.enter(i);
    if (i < kCopyMaxInFlight) w.awaitRunning(kCopyMaxInFlight);
    w.leave();
    return nullptr;
  });
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(w.maxRunning, kCopyMaxInFlight);
  std::multiset<int64_t> want;
  for (int64_t i = 0; i < 25; ++i) want.insert(i);
  EXPECT_EQ(w.ran, want);
}

TEST(CopyPartPool, NoPartIsHandedOutAfterAFailure) {
  std::atomic<int> calls{0};
  // One worker makes the order deterministic: part 3 fails, parts 4.. never start.
  Err e = runCopyParts(10, 1, [&](int64_t i) -> Err {
    ++calls;
    return i == 3 ? newError("part 3 refused") : nullptr;
  });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->text(), "part 3 refused");
  EXPECT_EQ(calls.load(), 4);
}

TEST(CopyPartPool, ThreadStartRefusals) {
  struct Case {
    const char* name;
    int startsAllowed;
    bool wantError;
  } cases[] = {
      {"no worker starts: the request fails and no part runs", 0, true},
      {"two workers start: they copy every part", 2, false},
  };
  for (const auto& c : cases) {
    std::atomic<int> ran{0};
    Err e;
    {
      ThreadStartLimitForTest limit(c.startsAllowed);
      e = runCopyParts(12, kCopyMaxInFlight, [&](int64_t) -> Err {
        ++ran;
        return nullptr;
      });
    }
    EXPECT_EQ(e != nullptr, c.wantError) << c.name << ": " << errText(e);
    EXPECT_EQ(ran.load(), c.wantError ? 0 : 12) << c.name;
  }
}

}  // namespace
}  // namespace bf
