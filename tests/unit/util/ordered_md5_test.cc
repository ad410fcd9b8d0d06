// OrderedMd5: ranges that complete in any order, on one thread or several, give the MD5 of the
// stream in offset order; the window holds workers back and abandon() releases them.
#include "src/util/ordered_md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace bf {
namespace {

std::string stream(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// The stream cut into ranges of `size` bytes after a lead of `lead` bytes.
struct Cut {
  std::string lead;
  std::vector<std::string> ranges;
};
Cut cut(const std::string& s, size_t lead, size_t size) {
  Cut c{s.substr(0, lead), {}};
  for (size_t off = lead; off < s.size(); off += size) c.ranges.push_back(s.substr(off, size));
  return c;
}

// One step of a single-threaded schedule: a piece of a range, or its completion.
struct Step {
  size_t range;
  size_t from = 0, to = 0;  // the piece [from, to) of the range; from == to: complete
};

TEST(OrderedMd5, RangesCompletingOutOfOrderGiveTheStreamsDigest) {
  const std::string s = stream(10000);
  const Cut c = cut(s, 1000, 3000);  // ranges of 3000, 3000, 3000 bytes
  ASSERT_EQ(c.ranges.size(), 3u);
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"in order", {{0, 0, 3000}, {0}, {1, 0, 3000}, {1}, {2, 0, 3000}, {2}}},
      {"last first", {{2, 0, 3000}, {2}, {1, 0, 3000}, {1}, {0, 0, 3000}, {0}}},
      {"middle first", {{1, 0, 3000}, {1}, {2, 0, 3000}, {2}, {0, 0, 3000}, {0}}},
      // Range 1 holds a piece before its turn comes and gets the rest after it came.
      {"turn comes mid-range",
       {{1, 0, 1000}, {0, 0, 3000}, {0}, {1, 1000, 3000}, {2, 0, 10}, {1}, {2, 10, 3000}, {2}}},
      // Range 1's turn comes while it waits for nothing more: complete hashes what it held.
      {"held until complete",
       {{1, 0, 3000}, {0, 0, 2000}, {0, 2000, 3000}, {0}, {1}, {2, 0, 3000}, {2}}},
      {"interleaved pieces",
       {{2, 0, 5}, {1, 0, 7}, {0, 0, 1}, {2, 5, 3000}, {1, 7, 3000}, {0, 1, 3000}, {2}, {0}, {1}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Md5 lead;
    lead.update(c.lead);
    OrderedMd5 o(lead, c.ranges.size(), c.ranges.size());
    for (const Step& st : k.steps) {
      if (st.from == st.to) {
        o.complete(st.range);
      } else {
        ASSERT_EQ(o.add(st.range, c.ranges[st.range].data() + st.from, st.to - st.from), nullptr);
      }
    }
    std::optional<Md5Digest> d = o.finish();
    ASSERT_TRUE(d);
    EXPECT_EQ(md5Hex(*d), md5Hex(md5Of(s)));
  }
}

// Range i + window is held in the slot range i used: a slot emptied when its range was hashed
// holds the next range's bytes alone, with or without the slots sized beforehand.
TEST(OrderedMd5, SlotsReusedByLaterRangesHoldOnlyTheirOwnBytes) {
  const std::string s = stream(12000);
  const Cut c = cut(s, 0, 2000);  // six ranges, two slots
  for (size_t rangeBytes : {size_t{0}, size_t{2000}, size_t{100}}) {
    SCOPED_TRACE("rangeBytes " + std::to_string(rangeBytes));
    OrderedMd5 o(Md5(), c.ranges.size(), 2, rangeBytes);
    // Each odd range is held in full before the even one before it completes.
    for (size_t i = 0; i < c.ranges.size(); i += 2) {
      ASSERT_TRUE(o.admit(i + 1));
      ASSERT_EQ(o.add(i + 1, c.ranges[i + 1].data(), 1500), nullptr);
      ASSERT_EQ(o.add(i + 1, c.ranges[i + 1].data() + 1500, 500), nullptr);
      o.complete(i + 1);
      ASSERT_EQ(o.add(i, c.ranges[i].data(), 2000), nullptr);
      o.complete(i);
    }
    std::optional<Md5Digest> d = o.finish();
    ASSERT_TRUE(d);
    EXPECT_EQ(md5Hex(*d), md5Hex(md5Of(s)));
  }
}

TEST(OrderedMd5, NoDigestBeforeEveryRangeIsCompleteOrAfterAbandon) {
  {
    OrderedMd5 o(Md5(), 2, 2);
    o.complete(1);
    EXPECT_FALSE(o.finish());
  }
  {
    OrderedMd5 o(Md5(), 1, 1);
    o.abandon();
    o.complete(0);
    EXPECT_FALSE(o.finish());
  }
  // No ranges: the lead alone.
  Md5 lead;
  lead.update("abc");
  OrderedMd5 o(lead, 0, 1);
  std::optional<Md5Digest> d = o.finish();
  ASSERT_TRUE(d);
  EXPECT_EQ(md5Hex(*d), md5Hex(md5Of("abc")));
}

// Workers take ranges in order, as the downloaders do, and hand each over in pieces; the
// window keeps them within reach of the range being hashed.
TEST(OrderedMd5, WorkersOnSeveralThreadsGiveTheStreamsDigest) {
  const std::string s = stream(1 << 20);
  const Cut c = cut(s, 4096, 10000);
  for (size_t window : {1, 2, 8}) {
    SCOPED_TRACE("window " + std::to_string(window));
    Md5 lead;
    lead.update(c.lead);
    OrderedMd5 o(lead, c.ranges.size(), window);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&](size_t seed) {
      for (;;) {
        const size_t i = next++;
        if (i >= c.ranges.size()) return;
        if (!o.admit(i)) return;
        const std::string& r = c.ranges[i];
        // Pieces of varying size, and a pause now and then, so that ranges finish in any order.
        for (size_t off = 0; off < r.size();) {
          const size_t n = std::min(r.size() - off, 1 + (off * 7 + seed * 13) % 3000);
          if (o.add(i, r.data() + off, n) != nullptr) failed = true;
          off += n;
          if ((i + seed) % 3 == 0) std::this_thread::yield();
        }
        o.complete(i);
      }
    };
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t) threads.emplace_back(work, t);
    for (auto& t : threads) t.join();
    EXPECT_FALSE(failed);
    std::optional<Md5Digest> d = o.finish();
    ASSERT_TRUE(d);
    EXPECT_EQ(md5Hex(*d), md5Hex(md5Of(s)));
  }
}

TEST(OrderedMd5, AbandonReleasesWorkersWaitingForTheWindow) {
  OrderedMd5 o(Md5(), 4, 1);
  std::atomic<int> admitted{-1};
  std::thread waiter([&] { admitted = o.admit(2) ? 1 : 0; });  // range 0 never completes
  o.abandon();
  waiter.join();
  EXPECT_EQ(admitted, 0);
}

}  // namespace
}  // namespace bf
