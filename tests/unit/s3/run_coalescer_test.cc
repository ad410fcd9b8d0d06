// RunCoalescer: the pieces of a stream reach the writer once each, at their offsets, in runs
// that end on multiples of the capacity; a piece that reaches a boundary while nothing is held
// goes to the writer from the caller's bytes; the writer's failure ends the stream.
#include "src/platform/s3/run_coalescer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace bf {
namespace {

struct Write {
  int64_t off;
  size_t n;
  bool operator==(const Write&) const = default;
};

// Records every write; fails the write with index failAt (when not negative).
struct Recorder : PositionedWriter {
  std::vector<Write> writes;
  std::vector<const char*> sources;
  std::string file;
  int failAt = -1;
  Err WriteAt(const char* d, size_t n, int64_t off) override {
    if (static_cast<int>(writes.size()) == failAt) {
      writes.push_back({off, n});
      return newError("disk full");
    }
    writes.push_back({off, n});
    sources.push_back(d);
    if (file.size() < static_cast<size_t>(off) + n) file.resize(static_cast<size_t>(off) + n, '\0');
    file.replace(static_cast<size_t>(off), n, d, n);
    return nullptr;
  }
};

std::string stream(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

TEST(RunCoalescer, RunsEndOnCapacityBoundaries) {
  struct Case {
    const char* name;
    int64_t start;
    size_t capacity;
    std::vector<size_t> pieces;
    std::vector<Write> want;
  };
  const Case cases[] = {
      {"small pieces fill a run, the rest at flush", 0, 8, {3, 3, 3, 3}, {{0, 8}, {8, 4}}},
      {"pieces ending exactly on the boundary", 0, 8, {4, 4, 4}, {{0, 8}, {8, 4}}},
      {"a start inside a run ends its first run at the boundary", 5, 8, {2, 2}, {{5, 3}, {8, 1}}},
      {"a long piece with nothing held goes directly up to the last boundary",
       0,
       8,
       {20},
       {{0, 16}, {16, 4}}},
      {"a long piece after held bytes completes the run from the buffer first",
       0,
       8,
       {3, 20},
       {{0, 8}, {8, 8}, {16, 7}}},
      {"empty pieces write nothing", 16, 8, {0, 0}, {}},
      {"a piece of exactly one run", 8, 8, {8}, {{8, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t total = 0;
    for (size_t n : c.pieces) total += n;
    const std::string s = stream(total);
    std::vector<char> buf(c.capacity);
    Recorder w;
    RunCoalescer runs(&w, c.start, buf.data(), buf.size());
    size_t pos = 0;
    for (size_t n : c.pieces) {
      ASSERT_EQ(runs.add(s.data() + pos, n), nullptr);
      pos += n;
    }
    ASSERT_EQ(runs.flush(), nullptr);
    EXPECT_EQ(w.writes, c.want);
    EXPECT_EQ(runs.handedOver(), static_cast<int64_t>(total));
    const size_t at = static_cast<size_t>(c.start);
    EXPECT_EQ(w.file.size() >= at ? w.file.substr(at) : std::string(), s);
  }
}

TEST(RunCoalescer, DirectRunsComeFromTheCallersBytes) {
  const std::string s = stream(20);
  std::vector<char> buf(8);
  Recorder w;
  RunCoalescer runs(&w, 0, buf.data(), buf.size());
  ASSERT_EQ(runs.add(s.data(), s.size()), nullptr);
  ASSERT_EQ(runs.flush(), nullptr);
  ASSERT_EQ(w.sources.size(), 2u);
  EXPECT_EQ(w.sources[0], s.data());    // the 16 bytes up to the last boundary
  EXPECT_EQ(w.sources[1], buf.data());  // the rest, held until the flush
}

TEST(RunCoalescer, WithoutABufferEveryPieceIsPassedOn) {
  const std::string s = stream(30);
  Recorder w;
  RunCoalescer runs(&w, 4, nullptr, 8);
  ASSERT_EQ(runs.add(s.data(), 10), nullptr);
  ASSERT_EQ(runs.add(s.data() + 10, 0), nullptr);
  ASSERT_EQ(runs.add(s.data() + 10, 20), nullptr);
  ASSERT_EQ(runs.flush(), nullptr);
  EXPECT_EQ(w.writes, (std::vector<Write>{{4, 10}, {14, 20}}));
  EXPECT_EQ(w.file.substr(4), s);
}

// Random piece sizes against several capacities: every byte arrives once at its offset, and
// every run but the last ends on a boundary.
TEST(RunCoalescer, RandomPiecesLandOnceAtTheirOffsets) {
  std::mt19937 rng(7);
  for (size_t capacity : {1u, 7u, 8u, 4096u}) {
    for (int64_t start : {0, 3, 4096}) {
      SCOPED_TRACE("capacity " + std::to_string(capacity) + " start " + std::to_string(start));
      const std::string s = stream(20000);
      std::vector<char> buf(capacity);
      Recorder w;
      RunCoalescer runs(&w, start, buf.data(), buf.size());
      size_t pos = 0;
      while (pos < s.size()) {
        size_t n = std::min<size_t>(s.size() - pos, rng() % 3 == 0 ? rng() % 9000 : rng() % 40);
        ASSERT_EQ(runs.add(s.data() + pos, n), nullptr);
        pos += n;
      }
      ASSERT_EQ(runs.flush(), nullptr);
      EXPECT_EQ(w.file.substr(static_cast<size_t>(start)), s);
      int64_t expect = start;
      for (size_t i = 0; i < w.writes.size(); ++i) {
        const Write& x = w.writes[i];
        ASSERT_EQ(x.off, expect) << "write " << i;
        expect += static_cast<int64_t>(x.n);
        if (i + 1 < w.writes.size()) {
          EXPECT_EQ(expect % static_cast<int64_t>(capacity), 0) << "write " << i;
        }
      }
    }
  }
}

// The writer's failure is returned by the call that caused it and by every later call, which
// no longer reach the writer; the count holds only what the writer took.
TEST(RunCoalescer, FailureMidwayEndsTheStream) {
  struct Case {
    const char* name;
    int failAt;
    std::vector<size_t> pieces;
    size_t failingPiece;  // index of the add that must return the failure (pieces.size(): flush)
    int64_t taken;
  };
  const Case cases[] = {
      {"first run", 0, {5, 5, 5}, 1, 0},
      {"second run", 1, {5, 5, 8}, 2, 8},
      {"direct run", 0, {20, 5}, 0, 0},
      {"at the flush", 1, {10}, 1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string s = stream(64);
    std::vector<char> buf(8);
    Recorder w;
    w.failAt = c.failAt;
    RunCoalescer runs(&w, 0, buf.data(), buf.size());
    size_t pos = 0;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      Err e = runs.add(s.data() + pos, c.pieces[i]);
      pos += c.pieces[i];
      EXPECT_EQ(e != nullptr, i >= c.failingPiece) << "piece " << i;
    }
    EXPECT_NE(runs.flush(), nullptr);
    const size_t writes = w.writes.size();
    EXPECT_NE(runs.add(s.data(), 8), nullptr);
    EXPECT_NE(runs.flush(), nullptr);
    EXPECT_EQ(w.writes.size(), writes) << "a failed stream reached the writer again";
    EXPECT_EQ(runs.handedOver(), c.taken);
    EXPECT_EQ(w.file, s.substr(0, static_cast<size_t>(c.taken)));
  }
}

}  // namespace
}  // namespace bf
