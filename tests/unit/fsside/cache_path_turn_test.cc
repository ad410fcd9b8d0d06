#include "src/fsside/cache_path_turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace bf {
namespace {

using namespace std::chrono_literals;

// A second turn on the same path (in any spelling) waits for the first to go; a turn on
// another path does not.
TEST(CachePathTurn, SamePathWaitsOtherPathsDoNot) {
  struct Case {
    const char* held;
    const char* asked;
    bool waits;
  };
  const Case cases[] = {
      {"/fs/cache/a", "/fs/cache/a", true},
      {"/fs/cache/a", "/fs//cache/./a", true},
      {"/fs/cache/a", "/fs/cache/b", false},
      {"/fs/cache/a", "/fs/cache/a/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.held) + " then " + c.asked);
    std::atomic<bool> got{false};
    std::future<void> second;
    {
      CachePathTurn first(c.held);
      second = std::async(std::launch::async, [&] {
        CachePathTurn turn(c.asked);
        got = true;
      });
      if (c.waits) {
        // The second turn cannot be had while the first is held.
        EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
        EXPECT_FALSE(got.load());
      } else {
        EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
      }
    }
    EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(got.load());
  }
}

// The thread that holds a path's turn takes it again without waiting; other threads wait until
// the outermost of its turns goes.
TEST(CachePathTurn, HolderTakesItAgainOthersWaitForTheOutermost) {
  std::atomic<bool> got{false};
  std::future<void> other;
  {
    CachePathTurn outer("/fs/cache/a");
    {
      CachePathTurn inner("/fs/cache/a");  // would never return if it waited for `outer`
      other = std::async(std::launch::async, [&] {
        CachePathTurn turn("/fs/cache/a");
        got = true;
      });
    }
    EXPECT_EQ(other.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE(got.load());
  }
  EXPECT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace bf
