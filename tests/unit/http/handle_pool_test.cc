#include "src/platform/http/handle_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/http/curl_global.h"

namespace bf {
namespace {

constexpr std::chrono::hours kHour{1};

class HandlePoolTest : public ::testing::Test {
 protected:
  void SetUp() override { httpGlobalInit(); }

  // Takes a handle for origin and gives it back at once; returns which handle it was.
  static CURL* cycle(HandlePool& pool, const std::string& origin) {
    return pool.acquire(origin).get();
  }
};

TEST_F(HandlePoolTest, PrefersTheNewestIdleHandleOfTheSameOrigin) {
  HandlePool pool(10, 10, kHour);
  std::optional<HandlePool::Lease> a1(pool.acquire("http://a"));
  std::optional<HandlePool::Lease> a2(pool.acquire("http://a"));
  std::optional<HandlePool::Lease> b(pool.acquire("http://b"));
  CURL* ha1 = a1->get();
  CURL* ha2 = a2->get();
  CURL* hb = b->get();
  ASSERT_TRUE(ha1 && ha2 && hb);
  a1.reset();  // idle: a1 (oldest), then a2, then b (newest)
  a2.reset();
  b.reset();
  EXPECT_EQ(pool.idleCount(), 3u);

  // Same origin: the newest of that origin, even though another origin was returned later.
  EXPECT_EQ(cycle(pool, "http://a"), ha2);
  EXPECT_EQ(cycle(pool, "http://b"), hb);
  // A new origin takes the longest-idle handle (a1) rather than creating one.
  EXPECT_EQ(cycle(pool, "http://c"), ha1);
  EXPECT_EQ(pool.idleCount(), 3u);
}

TEST_F(HandlePoolTest, CapsCloseTheLongestIdleHandle) {
  struct Case {
    const char* name;
    size_t maxIdle, maxPerOrigin;
    std::vector<std::string> returned;  // origins of handles given back, in order
    std::vector<size_t> wantKept;       // indexes into returned, of the handles still idle
  };
  const std::vector<Case> cases = {
      {"per-origin cap", 10, 2, {"http://a", "http://a", "http://b", "http://a"}, {1, 2, 3}},
      {"total cap", 3, 10, {"http://a", "http://b", "http://c", "http://d"}, {1, 2, 3}},
      // The per-origin cap closes the oldest handle of that origin, not the oldest of all.
      {"both caps", 3, 2, {"http://b", "http://a", "http://a", "http://a"}, {0, 2, 3}},
      {"no idle handles kept", 0, 10, {"http://a", "http://a"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlePool pool(c.maxIdle, c.maxPerOrigin, kHour);
    std::vector<std::optional<HandlePool::Lease>> leases;
    std::vector<CURL*> handles;
    for (const auto& o : c.returned) {
      leases.emplace_back(pool.acquire(o));
      handles.push_back(leases.back()->get());
    }
    for (auto& l : leases) l.reset();
    EXPECT_EQ(pool.idleCount(), c.wantKept.size());
    // Everything still idle comes back out, newest first within an origin; nothing else does.
    std::vector<HandlePool::Lease> drained;
    std::vector<CURL*> got;
    for (size_t i = c.returned.size(); i-- > 0;) {
      if (pool.idleCount() == 0) break;
      drained.push_back(pool.acquire(c.returned[i]));
      got.push_back(drained.back().get());
    }
    std::vector<CURL*> want;
    for (size_t i : c.wantKept) want.push_back(handles[i]);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(HandlePoolTest, HandlesIdleTooLongAreClosedNotReused) {
  for (auto timeout :
       {std::chrono::steady_clock::duration(0), std::chrono::steady_clock::duration(kHour)}) {
    const bool expires = timeout == std::chrono::steady_clock::duration(0);
    SCOPED_TRACE(expires ? "expired" : "fresh");
    HandlePool pool(10, 10, timeout);
    std::optional<HandlePool::Lease> first(pool.acquire("http://a"));
    CURL* h = first->get();
    first.reset();
    ASSERT_EQ(pool.idleCount(), 1u);
    // The expired handle is still open while its successor is created, so addresses differ.
    HandlePool::Lease next = pool.acquire("http://a");
    EXPECT_EQ(next.get() == h, !expires);
    EXPECT_EQ(pool.idleCount(), 0u);
  }
}

// Polls until n requests wait in the pool (no time limit: a pool that never lets them wait
// hangs the test, which the test runner's time-out reports).
void awaitWaiting(const HandlePool& pool, size_t n) {
  while (pool.waitingCount() != n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(HandlePoolTest, BusyHandleGoesStraightToTheRequestWaitingForItsOrigin) {
  HandlePool pool(10, 1, kHour, kHour);
  std::optional<HandlePool::Lease> a(pool.acquire("http://a"));
  std::optional<HandlePool::Lease> b(pool.acquire("http://b"));
  CURL* ha = a->get();
  ASSERT_TRUE(ha && b->get());
  CURL* got = nullptr;
  std::thread waiter([&] {
    HandlePool::Lease l = pool.acquire("http://a");
    got = l.get();
  });
  awaitWaiting(pool, 1);
  // Another origin's handle is of no use to the waiter: it goes idle, the waiter waits on.
  b.reset();
  EXPECT_EQ(pool.idleCount(), 1u);
  EXPECT_EQ(pool.waitingCount(), 1u);
  a.reset();
  waiter.join();
  EXPECT_EQ(got, ha);
  // Handed over, then given back by the waiter: idle once, beside b's.
  EXPECT_EQ(pool.idleCount(), 2u);
  EXPECT_EQ(pool.waitingCount(), 0u);
}

TEST_F(HandlePoolTest, RequestsThatHaveNothingToWaitForGoOnAtOnce) {
  struct Case {
    const char* name;
    size_t maxPerOrigin;
    std::chrono::steady_clock::duration handoverWait;
    std::vector<std::string> held;  // leases held while the request for http://a is made
    size_t waitersBefore;           // requests for http://a already waiting
  };
  const std::vector<Case> cases = {
      {"fewer in use than the per-origin cap", 2, kHour, {"http://a"}, 0},
      {"only another origin in use", 1, kHour, {"http://b"}, 0},
      {"every handle in use promised to a waiter", 1, kHour, {"http://a"}, 1},
      {"no hand-over wait", 1, std::chrono::steady_clock::duration::zero(), {"http://a"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlePool pool(10, c.maxPerOrigin, kHour, c.handoverWait);
    std::vector<std::optional<HandlePool::Lease>> held;
    for (const auto& o : c.held) held.emplace_back(pool.acquire(o));
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < c.waitersBefore; ++i) {
      waiters.emplace_back([&] { HandlePool::Lease l = pool.acquire("http://a"); });
    }
    awaitWaiting(pool, c.waitersBefore);
    {
      HandlePool::Lease l = pool.acquire("http://a");
      EXPECT_TRUE(l.get());
      for (const auto& h : held) EXPECT_NE(l.get(), h->get());
    }
    held.clear();  // serves the waiters
    for (auto& w : waiters) w.join();
  }
}

TEST_F(HandlePoolTest, AWaitThatEndsUnservedOpensAHandleOfItsOwn) {
  HandlePool pool(10, 1, kHour, std::chrono::milliseconds(1));
  HandlePool::Lease a = pool.acquire("http://a");
  HandlePool::Lease mine = pool.acquire("http://a");  // waits 1 ms for a, in vain
  ASSERT_TRUE(mine.get());
  EXPECT_NE(mine.get(), a.get());
  EXPECT_EQ(pool.waitingCount(), 0u);
}

// Many threads taking and giving back handles of two origins: a handle is never held by two
// leases at once, every request ends, and the idle caps hold afterwards. Run under
// ThreadSanitizer too.
TEST_F(HandlePoolTest, ConcurrentLeasesNeverShareAHandle) {
  for (auto wait : {std::chrono::steady_clock::duration(std::chrono::microseconds(200)),
                    std::chrono::steady_clock::duration(kHour)}) {
    HandlePool pool(3, 2, kHour, wait);
    std::mutex mu;
    std::set<CURL*> inUse;
    std::atomic<int> shared{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        const std::string origin = t % 2 ? "http://a" : "http://b";
        for (int i = 0; i < 100; ++i) {
          HandlePool::Lease l = pool.acquire(origin);
          {
            std::lock_guard<std::mutex> g(mu);
            if (!inUse.insert(l.get()).second) ++shared;
          }
          std::this_thread::yield();
          std::lock_guard<std::mutex> g(mu);
          inUse.erase(l.get());
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(pool.waitingCount(), 0u);
    EXPECT_LE(pool.idleCount(), 3u);
  }
}

TEST(OriginOf, KeysBySchemeHostAndPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:9000/bkt/key?uploads", "http://127.0.0.1:9000"},
      {"HTTPS://Bkt.S3.Example.com/k", "https://bkt.s3.example.com"},
      {"http://host:1/", "http://host:1"},
      {"http://host?x=1", "http://host"},
      {"http://host", "http://host"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(originOf(url), want) << url;
}

}  // namespace
}  // namespace bf
