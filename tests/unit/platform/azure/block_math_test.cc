#include "src/platform/azure/block_math.h"

#include <gtest/gtest.h>

#include <set>

namespace bf::azure {
namespace {

TEST(BlockMath, ResolveCount) {
  struct Case {
    int64_t offset, count, size, want;
  };
  const Case cases[] = {
      {0, 0, 1000, 1000},                    // whole blob
      {100, 0, 1000, 900},                   // from 100 to the end
      {1000, 0, 1000, 0},                    // offset at the end: nothing
      {2000, 0, 1000, -1000}, {0, 0, 0, 0},  // empty blob
      {10, 5, 1000, 5},                      // explicit count kept
      {990, 50, 1000, 50},  // explicit count kept even past the end: the service decides
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveCount(c.offset, c.count, c.size), c.want)
        << c.offset << "," << c.count << "," << c.size;
  }
}

TEST(BlockMath, SplitRange) {
  struct Case {
    int64_t offset, count, block;
    std::vector<ByteRange> want;
  };
  const Case cases[] = {
      {0, 10, 4, {{0, 4}, {4, 4}, {8, 2}}},
      {100, 8, 4, {{100, 4}, {104, 4}}},
      {5, 3, 4, {{5, 3}}},
      {0, 0, 4, {}},
      {0, -3, 4, {}},
      {0, kDefaultBlockSize + 1, 0, {{0, kDefaultBlockSize}, {kDefaultBlockSize, 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitRange(c.offset, c.count, c.block), c.want)
        << c.offset << "," << c.count << "," << c.block;
  }
  // Large ranges: blocks are contiguous and cover the range exactly.
  auto big = splitRange(7, (int64_t{5} << 30) + 3, 8 << 20);
  int64_t next = 7;
  for (const auto& r : big) {
    ASSERT_EQ(r.offset, next);
    next += r.count;
  }
  EXPECT_EQ(next, 7 + (int64_t{5} << 30) + 3);
}

TEST(BlockMath, RangeHeader) {
  EXPECT_EQ(rangeHeader({0, 1}), "bytes=0-0");
  EXPECT_EQ(rangeHeader({100, 900}), "bytes=100-999");
  EXPECT_EQ(rangeHeader({int64_t{5} << 30, 10}), "bytes=5368709120-5368709129");
}

TEST(BlockMath, BlockIdsHaveEqualLengthAndAreDistinct) {
  std::set<std::string> seen;
  size_t len = blockId(0).size();
  for (int64_t i : {int64_t{0}, int64_t{1}, int64_t{9}, int64_t{10}, int64_t{49999}}) {
    std::string id = blockId(i);
    EXPECT_EQ(id.size(), len);
    EXPECT_TRUE(seen.insert(id).second);
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos);
  }
}

}  // namespace
}  // namespace bf::azure
