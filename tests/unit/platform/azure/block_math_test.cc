#include "src/platform/azure/block_math.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "src/util/base64.h"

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

// The blocks in flight are what is asked for, within the buffer memory and thread bounds.
TEST(BlockMath, BlocksInFlight) {
  constexpr int64_t kMiB = 1024 * 1024;
  struct Case {
    int64_t requested, block;
    int want;
  };
  const Case cases[] = {
      {1, 8 * kMiB, 1},       // the default
      {5, 8 * kMiB, 5},       // a large file's raised count
      {0, 8 * kMiB, 1},       // less than one counts as one
      {-7, 8 * kMiB, 1},      //
      {10000, 8 * kMiB, 64},  // a part count given to an Azure upload: the thread bound
      {10000, 64 * kMiB, 8},  // the memory bound: 512 MiB of buffers
      {3, 1024 * kMiB, 1},    // a block larger than the bound still goes, one at a time
      {10000, 0, 64},         // the default block size
      {100, 64 * 1024, 64},   // small blocks: the thread bound
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blocksInFlight(c.requested, c.block), c.want) << c.requested << " x " << c.block;
  }
}

TEST(BlockMath, RangeHeader) {
  EXPECT_EQ(rangeHeader({0, 1}), "bytes=0-0");
  EXPECT_EQ(rangeHeader({100, 900}), "bytes=100-999");
  EXPECT_EQ(rangeHeader({int64_t{5} << 30, 10}), "bytes=5368709120-5368709129");
}

TEST(BlockMath, BlockIdsHaveEqualLengthAndAreDistinct) {
  const std::string tag = uploadTag("gateway-1", 4242, 0x1234abcd);
  std::set<std::string> seen;
  size_t len = blockId(tag, 0).size();
  for (int64_t i : {int64_t{0}, int64_t{1}, int64_t{9}, int64_t{10}, int64_t{49999}}) {
    std::string id = blockId(tag, i);
    EXPECT_EQ(id.size(), len);
    EXPECT_LE(id.size(), 64u);  // the service's limit for a block id
    EXPECT_TRUE(seen.insert(id).second);
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos);
  }
}

// Two uploads never share a block name, whether they differ in node, process or nonce, so that a
// late block of a dead upload is never committed by the next one; the names say who made them.
TEST(BlockMath, BlockIdsOfTwoUploadsNeverMeet) {
  const std::string tag = uploadTag("gateway-1", 4242, 7);
  EXPECT_EQ(tag.size(), 26u);
  EXPECT_EQ(tag.substr(8), ".00001092.00000007");
  for (const std::string& other : {uploadTag("gateway-2", 4242, 7), uploadTag("gateway-1", 4243, 7),
                                   uploadTag("gateway-1", 4242, 8)}) {
    EXPECT_NE(other, tag);
    EXPECT_NE(blockId(other, 0), blockId(tag, 0));
    EXPECT_EQ(blockId(other, 0).size(), blockId(tag, 0).size());
  }
  std::vector<uint8_t> name;
  ASSERT_TRUE(base64Decode(blockId(tag, 3), &name));
  EXPECT_EQ(std::string(name.begin(), name.end()), "bf." + tag + ".00000003");
}

}  // namespace
}  // namespace bf::azure
