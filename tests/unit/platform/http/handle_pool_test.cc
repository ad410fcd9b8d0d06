#include "src/platform/http/handle_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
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

TEST_F(HandlePoolTest, LeasesBeyondThePerOriginCapWaitForOneToComeBack) {
  HandlePool pool(10, 10, kHour, 2);
  std::optional<HandlePool::Lease> a1(pool.acquire("http://a"));
  std::optional<HandlePool::Lease> a2(pool.acquire("http://a"));
  EXPECT_EQ(pool.activeCount("http://a"), 2u);
  // Another origin has slots of its own.
  EXPECT_TRUE(pool.acquire("http://b"));

  std::promise<CURL*> third;
  std::future<CURL*> got = third.get_future();
  std::thread waiter([&] {
    HandlePool::Lease l = pool.acquire("http://a");
    third.set_value(l.get());
  });
  // While both leases are out the third request cannot have its handle, however long it waits.
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  CURL* returned = a1->get();
  a1.reset();
  ASSERT_EQ(got.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  // The waiter took the connection that came back rather than opening another one.
  EXPECT_EQ(got.get(), returned);
  waiter.join();
  a2.reset();
  EXPECT_EQ(pool.activeCount("http://a"), 0u);
  EXPECT_EQ(pool.idleCount(), 3u);
}

TEST_F(HandlePoolTest, ManyThreadsNeverHoldMoreThanTheCap) {
  constexpr size_t kCap = 3;
  HandlePool pool(10, 10, kHour, kCap);
  std::atomic<size_t> inUse{0};
  std::atomic<size_t> most{0};
  std::atomic<bool> noHandle{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        HandlePool::Lease l = pool.acquire("http://a");
        if (!l) noHandle = true;
        size_t now = ++inUse;
        size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --inUse;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(noHandle);
  EXPECT_LE(most.load(), kCap);
  EXPECT_EQ(pool.activeCount("http://a"), 0u);
  EXPECT_LE(pool.idleCount(), kCap);
}

// The first lease of an HTTPS origin leads its handshake; the others wait for it to end, and
// how it ends decides nothing but when they go.
TEST_F(HandlePoolTest, LeasesOfANewHttpsOriginWaitForTheFirstHandshake) {
  enum class End { kAnswered, kFailed };
  for (End end : {End::kAnswered, End::kFailed}) {
    SCOPED_TRACE(end == End::kAnswered ? "leader answered" : "leader ended without answer");
    HandlePool pool(10, 10, kHour, 0, kHour);
    std::optional<HandlePool::Lease> leader(pool.acquire("https://a:443"));
    ASSERT_TRUE(leader->leads());
    // Plain HTTP has no handshake to share, and another HTTPS origin has a gate of its own.
    EXPECT_FALSE(pool.acquire("http://a:443").leads());
    EXPECT_TRUE(pool.acquire("https://b:443").leads());

    std::promise<bool> second;
    std::future<bool> got = second.get_future();
    std::thread waiter([&] {
      HandlePool::Lease l = pool.acquire("https://a:443");
      second.set_value(l.leads());
    });
    EXPECT_EQ(got.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    if (end == End::kAnswered) {
      leader->answered();
      EXPECT_FALSE(leader->leads());
    } else {
      leader.reset();
    }
    ASSERT_EQ(got.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_FALSE(got.get());  // the origin is open: nobody leads again
    waiter.join();
    EXPECT_FALSE(pool.acquire("https://a:443").leads());
  }
}

TEST_F(HandlePoolTest, ASlowFirstHandshakeHoldsTheOthersBackOnlyForTheWaitBound) {
  HandlePool pool(10, 10, kHour, 0, std::chrono::milliseconds(50));
  HandlePool::Lease leader = pool.acquire("https://a");
  ASSERT_TRUE(leader.leads());
  // Returns after the bound although the leader is still out, and leads nothing.
  HandlePool::Lease second = pool.acquire("https://a");
  EXPECT_FALSE(second.leads());
  EXPECT_EQ(pool.activeCount("https://a"), 2u);
}

// Once an HTTPS origin is open, at most maxConnecting leases of it set up connections at a time;
// another waits until a handle of the origin comes back (and takes it, with its connection) or
// until a handshake is done (and sets up its own).
TEST_F(HandlePoolTest, HandshakesInFlightPerHttpsOriginAreBounded) {
  enum class Frees { kHandleBack, kAnswer };
  for (Frees frees : {Frees::kHandleBack, Frees::kAnswer}) {
    SCOPED_TRACE(frees == Frees::kHandleBack ? "a handle comes back" : "a handshake is done");
    HandlePool pool(10, 10, kHour, 0, kHour, 2);
    {
      HandlePool::Lease leader = pool.acquire("https://a");
      ASSERT_TRUE(leader.leads());
      leader.answered();
      EXPECT_FALSE(leader.connecting());
      // The leader's handle stays out, so the next two leases need connections of their own.
      std::optional<HandlePool::Lease> c1(pool.acquire("https://a"));
      std::optional<HandlePool::Lease> c2(pool.acquire("https://a"));
      EXPECT_TRUE(c1->connecting());
      EXPECT_TRUE(c2->connecting());
      // Plain HTTP and other origins are not held back.
      EXPECT_FALSE(pool.acquire("http://a").connecting());

      CURL* c1Handle = c1->get();
      std::promise<std::pair<CURL*, bool>> third;
      std::future<std::pair<CURL*, bool>> got = third.get_future();
      std::thread waiter([&] {
        HandlePool::Lease l = pool.acquire("https://a");
        third.set_value({l.get(), l.connecting()});
      });
      EXPECT_EQ(got.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
      if (frees == Frees::kHandleBack) {
        c1.reset();
      } else {
        c1->answered();
        EXPECT_FALSE(c1->connecting());
      }
      ASSERT_EQ(got.wait_for(std::chrono::minutes(1)), std::future_status::ready);
      auto [handle, connecting] = got.get();
      if (frees == Frees::kHandleBack) {
        EXPECT_EQ(handle, c1Handle);  // the live connection, no handshake
        EXPECT_FALSE(connecting);
      } else {
        EXPECT_TRUE(connecting);
      }
      waiter.join();
    }
    // The slots came back, and the handles with them: three leases take idle handles.
    std::optional<HandlePool::Lease> busy[3] = {
        pool.acquire("https://a"), pool.acquire("https://a"), pool.acquire("https://a")};
    EXPECT_EQ(std::count_if(std::begin(busy), std::end(busy),
                            [](const auto& l) { return l->connecting(); }),
              0);  // idle handles of the origin were there for all three
  }
}

// An HTTPS origin has a cap of its own on the leases out at a time (here below the others').
TEST_F(HandlePoolTest, AnHttpsOriginHasItsOwnCapOnLeasesOut) {
  HandlePool pool(10, 10, kHour, 3, kHour, 0, 2);
  std::vector<HandlePool::Lease> plain;
  for (int i = 0; i < 3; ++i) plain.push_back(pool.acquire("http://a"));
  EXPECT_EQ(pool.activeCount("http://a"), 3u);
  {
    HandlePool::Lease leader = pool.acquire("https://a");
    leader.answered();
    std::optional<HandlePool::Lease> second(pool.acquire("https://a"));
    std::promise<void> third;
    std::future<void> got = third.get_future();
    std::thread waiter([&] {
      HandlePool::Lease l = pool.acquire("https://a");
      third.set_value();
    });
    EXPECT_EQ(got.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    second.reset();
    EXPECT_EQ(got.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    waiter.join();
  }
  EXPECT_EQ(pool.activeCount("https://a"), 0u);
}

TEST_F(HandlePoolTest, AWaitForAHandshakeSlotEndsAtTheWaitBound) {
  HandlePool pool(10, 10, kHour, 0, std::chrono::milliseconds(50), 1);
  HandlePool::Lease leader = pool.acquire("https://a");
  leader.answered();
  HandlePool::Lease c1 = pool.acquire("https://a");
  ASSERT_TRUE(c1.connecting());
  // The slot is still held: the second goes after the bound, holding a slot of its own.
  HandlePool::Lease c2 = pool.acquire("https://a");
  EXPECT_TRUE(c2.connecting());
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
