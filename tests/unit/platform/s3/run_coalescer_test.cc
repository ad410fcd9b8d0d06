// RunCoalescer: the pieces of a stream reach the writer once each, at their offsets; short
// pieces in full runs of the capacity, a piece as long as a run from the caller's bytes after
// what is held; the writer's failure ends the stream.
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

TEST(RunCoalescer, ShortPiecesAreGatheredIntoFullRuns) {
  struct Case {
    const char* name;
    int64_t start;
    size_t capacity;
    std::vector<size_t> pieces;
    std::vector<Write> want;
  };
  const Case cases[] = {
      {"small pieces fill a run, the rest at flush", 0, 8, {3, 3, 3, 3}, {{0, 8}, {8, 4}}},
      {"pieces ending exactly on a run", 0, 8, {4, 4, 4}, {{0, 8}, {8, 4}}},
      {"a short piece after held bytes completes the run", 0, 8, {5, 6}, {{0, 8}, {8, 3}}},
      {"a start at any offset makes full runs from there", 5, 8, {6, 6}, {{5, 8}, {13, 4}}},
      {"a long piece with nothing held goes whole", 0, 8, {20}, {{0, 20}}},
      {"a long piece after held bytes goes whole after them",
       0,
       8,
       {3, 20, 2},
       {{0, 3}, {3, 20}, {23, 2}}},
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

TEST(RunCoalescer, LongPiecesAreWrittenFromTheCallersBytes) {
  const std::string s = stream(30);
  std::vector<char> buf(8);
  Recorder w;
  RunCoalescer runs(&w, 0, buf.data(), buf.size());
  ASSERT_EQ(runs.add(s.data(), 3), nullptr);
  ASSERT_EQ(runs.add(s.data() + 3, 20), nullptr);
  ASSERT_EQ(runs.add(s.data() + 23, 7), nullptr);
  ASSERT_EQ(runs.flush(), nullptr);
  EXPECT_EQ(w.sources, (std::vector<const char*>{buf.data(), s.data() + 3, buf.data()}));
  EXPECT_EQ(w.file, s);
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

// Random piece sizes against several capacities: every byte arrives once at its offset, a
// piece as long as a run is never copied, and a run from the buffer is full unless a long piece
// or the end of the stream cut it short.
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
        const bool fromBuffer = w.sources[i] == buf.data();
        if (!fromBuffer) {
          EXPECT_GE(x.n, capacity) << "write " << i;
        } else if (i + 1 < w.writes.size() && w.sources[i + 1] == buf.data()) {
          EXPECT_EQ(x.n, capacity) << "write " << i;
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
      {"first run", 0, {5, 5, 5}, 1, 0}, {"second run", 1, {5, 5, 8}, 2, 8},
      {"long piece", 0, {20, 5}, 0, 0},  {"long piece after the held bytes", 1, {3, 10}, 1, 3},
      {"at the flush", 1, {8, 3}, 2, 8},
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
