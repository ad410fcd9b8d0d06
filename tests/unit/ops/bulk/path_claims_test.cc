#include "src/ops/bulk/path_claims.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace bf {
namespace {

// Eight workers that need the same missing directories: each is made exactly once, and nobody
// goes on before it is made.
TEST(PathClaims, EachDirectoryMadeOnceWhenWorkersRace) {
  PathClaims claims;
  const std::vector<std::string> dirs = {"a", "a/b", "a/b/c", "d"};
  std::vector<std::atomic<int>> makes(dirs.size());
  std::atomic<int> seenUnmade{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < dirs.size(); ++i) {
          PathClaims::Hold h = claims.hold(dirs[i]);
          if (claims.made(dirs[i])) continue;
          makes[i].fetch_add(1);
          std::this_thread::yield();
          claims.markMade(dirs[i]);
        }
        for (const std::string& d : dirs) {
          if (!claims.made(d)) seenUnmade.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  for (size_t i = 0; i < dirs.size(); ++i) EXPECT_EQ(makes[i].load(), 1) << dirs[i];
  EXPECT_EQ(seenUnmade.load(), 0);
}

// One worker at a time holds a path: the writers of one cache file never overlap; different
// paths are held side by side.
TEST(PathClaims, OneHolderPerPath) {
  PathClaims claims;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        PathClaims::Hold h = claims.hold("c0/x");
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(overlaps.load(), 0);

  PathClaims::Hold first = claims.hold("p");
  PathClaims::Hold other = claims.hold("q");  // would hang if "p" blocked it
  PathClaims::Hold moved = std::move(first);
  EXPECT_FALSE(claims.made("p"));
}

}  // namespace
}  // namespace bf
