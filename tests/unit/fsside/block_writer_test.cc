#include "src/fsside/block_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"

namespace bf {
namespace {

class BlockWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bf-writer-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/target";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
  }
  static uint64_t inodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }
  static uint64_t inodeOfFd(int fd) {
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return st.st_ino;
  }

  // Bytes that differ from block to block and from byte to byte, so a misplaced run shows.
  static std::string pattern(size_t n, uint32_t seed = 1) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }

  // `base` overlaid with `data` from offset `at` (grown as needed).
  static std::string overlay(std::string base, const std::string& data, size_t at) {
    if (base.size() < at + data.size()) base.resize(at + data.size(), '\0');
    base.replace(at, data.size(), data);
    return base;
  }

  static std::string msgOf(const Err& e) {
    if (auto* b = dynamic_cast<const BrevError*>(e.get())) return b->msg();
    if (auto* n = dynamic_cast<const nonBrevError*>(e.get())) return n->msg();
    return "not a transfer error: " + errText(e);
  }
  static int exitOf(const Err& e) { return exitStatusOf(e); }

  std::string dir_;
  std::string path_;
  ErrorLogInfo elog_;
};

// ---------------------------------------------------------------------------------------------
// Placement and write granularity: a single sequential stream (a ranged download) cut into runs.
// After every run the file must hold exactly the bytes of the blocks completed so far (whole
// blocks only, nothing of an incomplete block) and after Close everything.

struct StreamCase {
  const char* name;
  int64_t blockSize;
  int64_t globalOffset;
  std::vector<size_t> runs;  // lengths of consecutive runs from download offset 0
  size_t preexisting;        // bytes of old content in the file before the download
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamTest : public BlockWriterTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, FileHoldsCompletedBlocksAfterEachRunAndAllAfterClose) {
  const StreamCase& c = GetParam();
  size_t total = 0;
  for (size_t r : c.runs) total += r;
  const std::string data = pattern(total, 7);
  const std::string old = pattern(c.preexisting, 99);
  if (c.preexisting > 0) writeFile(path_, old);

  CreateFileAndBufWriter w(path_, c.blockSize, 1, c.globalOffset, &elog_);
  size_t done = 0;
  for (size_t r : c.runs) {
    ASSERT_EQ(w.WriteAt(data.data() + done, r, static_cast<int64_t>(done)), nullptr)
        << "run at " << done;
    done += r;
    // Bytes of the stream that lie in blocks completed so far.
    const int64_t end = c.globalOffset + static_cast<int64_t>(done);
    const int64_t completeEnd = std::max<int64_t>(end / c.blockSize * c.blockSize, c.globalOffset);
    const size_t flushed = static_cast<size_t>(completeEnd - c.globalOffset);
    ASSERT_EQ(readFile(path_),
              overlay(old, data.substr(0, flushed), static_cast<size_t>(c.globalOffset)))
        << "after run ending at download offset " << done;
  }
  ASSERT_EQ(w.Close(false, nullptr), nullptr);
  EXPECT_EQ(readFile(path_), overlay(old, data, static_cast<size_t>(c.globalOffset)));
}

// The stream shapes, shared by the block mode's and the direct mode's oracle.
const std::vector<StreamCase>& streamCases() {
  static const std::vector<StreamCase> cases = {
      // A run that ends exactly at a block end writes the block at once.
      StreamCase{"EndsAtBlockEnd", 16, 0, {10, 6}, 0},
      StreamCase{"WholeBlockRuns", 16, 0, {16, 16, 16}, 0},
      // Download ending inside a block: the rest is written only by Close.
      StreamCase{"PartialLastBlock", 16, 0, {16, 5}, 0},
      StreamCase{"OnlyPartial", 16, 0, {3, 4}, 0},
      // Ranged download starting inside a block: the first write covers from the start
      // offset to the block end; old bytes before it stay.
      StreamCase{"MidBlockStart", 16, 5, {4, 7, 20, 3}, 40},
      StreamCase{"MidBlockStartOneRun", 16, 21, {11}, 64},
      // Runs larger than a block: complete the block, write whole blocks, keep the rest.
      StreamCase{"RunsLargerThanBlock", 16, 0, {40, 50, 7}, 0},
      StreamCase{"RunsLargerThanBlockMidStart", 16, 9, {40, 37, 64}, 20},
      // Runs whose rest is exactly one whole block.
      StreamCase{"RestExactlyOneBlock", 16, 0, {32, 48, 32}, 0},
      StreamCase{"RestExactlyOneBlockMidStart", 16, 8, {40, 32, 24}, 0},
      // Old content beyond the download stays (the file is never truncated).
      StreamCase{"NoTruncation", 16, 16, {10}, 100},
      StreamCase{"ZeroLengthRuns", 16, 0, {0, 5, 0, 11, 0}, 0}};
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamTest, ::testing::ValuesIn(streamCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The direct mode on the same shapes: every run is in the file as soon as WriteAt returns, at
// its offset, and the old bytes around it stay.
class DirectStreamTest : public BlockWriterTest,
                         public ::testing::WithParamInterface<StreamCase> {};

TEST_P(DirectStreamTest, FileHoldsEveryRunAsSoonAsItIsWritten) {
  const StreamCase& c = GetParam();
  size_t total = 0;
  for (size_t r : c.runs) total += r;
  const std::string data = pattern(total, 7);
  const std::string old = pattern(c.preexisting, 99);
  if (c.preexisting > 0) writeFile(path_, old);

  CreateFileAndBufWriter w(path_, c.blockSize, 1, c.globalOffset, &elog_,
                           CreateFileAndBufWriter::Mode::kDirect);
  size_t done = 0;
  for (size_t r : c.runs) {
    ASSERT_EQ(w.WriteAt(data.data() + done, r, static_cast<int64_t>(done)), nullptr)
        << "run at " << done;
    done += r;
    if (done == 0) continue;  // nothing written yet: the file may not exist
    ASSERT_EQ(readFile(path_),
              overlay(old, data.substr(0, done), static_cast<size_t>(c.globalOffset)))
        << "after run ending at download offset " << done;
  }
  ASSERT_EQ(w.Close(false, nullptr), nullptr);
  EXPECT_EQ(readFile(path_), overlay(old, data, static_cast<size_t>(c.globalOffset)));
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectStreamTest, ::testing::ValuesIn(streamCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Random run patterns against the same oracle.
TEST_F(BlockWriterTest, RandomRunPatternsLandAtTheirOffsets) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    const int64_t bs = std::uniform_int_distribution<int64_t>(1, 64)(rng);
    const int64_t global = std::uniform_int_distribution<int64_t>(0, 200)(rng);
    const size_t total = std::uniform_int_distribution<size_t>(0, 2000)(rng);
    const std::string data = pattern(total, static_cast<uint32_t>(round));
    const std::string path = path_ + std::to_string(round);
    CreateFileAndBufWriter w(path, bs, 1, global, &elog_);
    size_t done = 0;
    while (done < total) {
      size_t r = std::min(total - done, std::uniform_int_distribution<size_t>(1, 3 * bs + 2)(rng));
      ASSERT_EQ(w.WriteAt(data.data() + done, r, static_cast<int64_t>(done)), nullptr)
          << "round " << round << " bs " << bs << " at " << done;
      done += r;
    }
    ASSERT_EQ(w.Close(true, nullptr), nullptr);
    EXPECT_EQ(readFile(path), overlay("", data, total ? static_cast<size_t>(global) : 0))
        << "round " << round << " bs " << bs << " global " << global;
  }
}

// A long download whose runs carry whole blocks beyond the one they complete: each run must
// leave no buffer behind, otherwise the writer runs out of buffers after a few runs.
TEST_F(BlockWriterTest, RunsEndingOnBlockBoundariesNeverExhaustBuffers) {
  constexpr int64_t kBlock = 1024;
  for (size_t run : {size_t{2048}, size_t{4096}, size_t{3072}}) {
    SCOPED_TRACE(run);
    const std::string data = pattern(256 * 1024, static_cast<uint32_t>(run));
    std::remove(path_.c_str());
    CreateFileAndBufWriter w(path_, kBlock, 2, 0, &elog_);
    for (size_t at = 0; at < data.size(); at += run) {
      size_t n = std::min(run, data.size() - at);
      ASSERT_EQ(w.WriteAt(data.data() + at, n, static_cast<int64_t>(at)), nullptr) << at;
    }
    // Every block is complete, so all of it is in the file before Close.
    EXPECT_EQ(readFile(path_), data);
    ASSERT_EQ(w.Close(false, nullptr), nullptr);
    EXPECT_EQ(readFile(path_), data);
  }
}

// Runs the managed downloader never produces (gaps, backwards, revisits) still end up at their
// offsets.
TEST_F(BlockWriterTest, RunsOutOfOrderStillLandAtTheirOffsets) {
  const std::string data = pattern(48, 3);
  struct Piece {
    size_t at, n;
  };
  const std::vector<Piece> pieces = {{0, 4},  {8, 4},  {4, 4},  {20, 12},
                                     {16, 4}, {40, 8}, {32, 8}, {12, 4}};
  CreateFileAndBufWriter w(path_, 16, 3, 0, &elog_);
  for (auto [at, n] : pieces) {
    ASSERT_EQ(w.WriteAt(data.data() + at, n, static_cast<int64_t>(at)), nullptr) << at;
  }
  ASSERT_EQ(w.Close(false, nullptr), nullptr);
  EXPECT_EQ(readFile(path_), data);
}

// ---------------------------------------------------------------------------------------------
// Buffer exhaustion and the concurrency bounds.

struct ExhaustCase {
  const char* name;
  int concurrency;
  int blocksThatFit;  // blocks that can be in flight at once
};

void PrintTo(const ExhaustCase& c, std::ostream* os) { *os << c.name; }

class ExhaustTest : public BlockWriterTest, public ::testing::WithParamInterface<ExhaustCase> {};

TEST_P(ExhaustTest, WriteBeyondTheBuffersFailsAndTheWriterStaysFailed) {
  const ExhaustCase& c = GetParam();
  constexpr int64_t kBlock = 8;
  FileSlot slot;
  CreateFileAndBufWriter w(path_, kBlock, c.concurrency, 0, &elog_);
  EXPECT_EQ(w.concurrency(), c.blocksThatFit);
  // Start one block after another, each left incomplete, so each keeps its buffer.
  for (int b = 0; b < c.blocksThatFit; ++b) {
    ASSERT_EQ(w.WriteAt("abc", 3, b * kBlock), nullptr) << b;
  }
  const int64_t failingOff = c.blocksThatFit * kBlock;
  Err e = w.WriteAt("abc", 3, failingOff);
  ASSERT_NE(e, nullptr);
  auto* nb = dynamic_cast<const nonBrevError*>(e.get());
  ASSERT_NE(nb, nullptr) << errText(e);
  EXPECT_EQ(nb->msg(), "Could not find unused buffer! (" + std::to_string(failingOff) + ")");
  EXPECT_TRUE(nb->IsCritical());
  EXPECT_EQ(nb->unwrap(), nullptr);
  EXPECT_EQ(nb->ExitCode(), 235);

  // Every later write returns the same failure, also one for a block that has a buffer.
  EXPECT_EQ(w.WriteAt("defgh", 5, 3), e);
  EXPECT_EQ(w.WriteAt("x", 1, 1000), e);
  // Close returns it without flushing and leaves the handle in the slot.
  EXPECT_EQ(w.Close(false, &slot), e);
  // The first write opened the file before it looked for a buffer.
  ASSERT_TRUE(slot.file.valid());
  EXPECT_EQ(inodeOfFd(slot.file.get()), inodeOf(path_));
  EXPECT_EQ(slot.path, path_);
  EXPECT_EQ(readFile(path_), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ExhaustTest,
                         ::testing::Values(ExhaustCase{"Two", 2, 2}, ExhaustCase{"Zero", 0, 0},
                                           ExhaustCase{"Negative", -3, 0},
                                           ExhaustCase{"Max", 32, 32},
                                           ExhaustCase{"AboveMax", 1000, 32}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlockWriterTest, FreedBufferServesTheNextBlock) {
  CreateFileAndBufWriter w(path_, 4, 1, 0, &elog_);
  const std::string data = pattern(12, 5);
  ASSERT_EQ(w.WriteAt(data.data(), 2, 0), nullptr);
  ASSERT_EQ(w.WriteAt(data.data() + 2, 2, 2), nullptr);  // block 0 complete: buffer freed
  ASSERT_EQ(w.WriteAt(data.data() + 4, 4, 4), nullptr);  // whole block in one run
  ASSERT_EQ(w.WriteAt(data.data() + 8, 3, 8), nullptr);
  ASSERT_EQ(w.Close(false, nullptr), nullptr);
  EXPECT_EQ(readFile(path_), data.substr(0, 11));
}

// ---------------------------------------------------------------------------------------------
// Several workers at once, as the managed downloader runs them: worker k fetches parts k, k+W,
// ... (one part = one block) and delivers each part as small runs in ascending order.

TEST_F(BlockWriterTest, ConcurrentWorkersWriteTheirPartsInPlace) {
  struct Shape {
    int workers;
    int64_t block;
    size_t total;
    size_t chunk;
  };
  for (auto mode : {CreateFileAndBufWriter::Mode::kBlocks, CreateFileAndBufWriter::Mode::kDirect})
    for (Shape s : {Shape{8, 4096, 8 * 4096 * 6 + 1234, 1000}, Shape{4, 1024, 64 * 1024, 1024},
                    Shape{32, 512, 32 * 512 * 3 - 7, 97}}) {
      SCOPED_TRACE(s.workers);
      SCOPED_TRACE(mode == CreateFileAndBufWriter::Mode::kDirect ? "direct" : "blocks");
      const std::string data = pattern(s.total, static_cast<uint32_t>(s.workers));
      std::remove(path_.c_str());
      CreateFileAndBufWriter w(path_, s.block, s.workers, 0, &elog_, mode);
      PositionedWriter* pw = &w;  // as the managed downloader sees it
      const size_t parts = (s.total + s.block - 1) / s.block;
      std::vector<Err> errs(s.workers);
      std::vector<std::thread> threads;
      for (int k = 0; k < s.workers; ++k) {
        threads.emplace_back([&, k] {
          for (size_t part = k; part < parts; part += s.workers) {
            size_t begin = part * s.block;
            size_t end = std::min(s.total, begin + s.block);
            for (size_t at = begin; at < end; at += s.chunk) {
              size_t n = std::min(s.chunk, end - at);
              if (Err e = pw->WriteAt(data.data() + at, n, static_cast<int64_t>(at))) {
                errs[k] = e;
                return;
              }
            }
          }
        });
      }
      for (auto& t : threads) t.join();
      for (int k = 0; k < s.workers; ++k) EXPECT_EQ(errs[k], nullptr) << errText(errs[k]);
      FileSlot slot;
      ASSERT_EQ(w.Close(false, &slot), nullptr);
      EXPECT_TRUE(slot.file.valid());
      EXPECT_EQ(readFile(path_), data);
    }
}

// ---------------------------------------------------------------------------------------------
// Close: creating an empty file, the slot, and failures.

TEST_F(BlockWriterTest, CloseWithNothingWritten) {
  struct Case {
    const char* name;
    bool fileExists;
    bool createEmpty;
    bool withSlot;
    bool expectFile;
  };
  for (Case c : {Case{"absent, createEmpty", false, true, false, true},
                 Case{"absent, createEmpty, slot", false, true, true, true},
                 Case{"existing keeps content", true, true, false, true},
                 Case{"absent, no createEmpty", false, false, false, false},
                 Case{"absent, no createEmpty, slot", false, false, true, false}}) {
    SCOPED_TRACE(c.name);
    std::remove(path_.c_str());
    if (c.fileExists) writeFile(path_, "old content");
    FileSlot slot;
    CreateFileAndBufWriter w(path_, 16, 2, 0, &elog_);
    ASSERT_EQ(w.Close(c.createEmpty, c.withSlot ? &slot : nullptr), nullptr);
    ASSERT_EQ(exists(path_), c.expectFile);
    if (c.fileExists) {
      EXPECT_EQ(readFile(path_), "old content");
    }
    if (c.expectFile && !c.fileExists) {
      struct stat st {};
      ASSERT_EQ(stat(path_.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(slot.file.valid(), c.withSlot && c.expectFile);
    if (slot.file.valid()) {
      EXPECT_EQ(inodeOfFd(slot.file.get()), inodeOf(path_));
    }
  }
}

TEST_F(BlockWriterTest, CloseCannotCreateEmptyFile) {
  const std::string path = dir_ + "/missing/target";
  CreateFileAndBufWriter w(path, 16, 2, 0, &elog_);
  Err e = w.Close(true, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(msgOf(e), "could not create empty file " + path);
  auto* pe = findAs<PathError>(e);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->errnum(), ENOENT);
  EXPECT_EQ(exitOf(e), 2);
  // The writer is failed from now on.
  EXPECT_EQ(w.WriteAt("a", 1, 0), e);
}

TEST_F(BlockWriterTest, CloseHandsTheWrittenFileToTheSlot) {
  FileSlot slot;
  {
    CreateFileAndBufWriter w(path_, 16, 2, 0, &elog_);
    ASSERT_EQ(w.WriteAt("hello", 5, 0), nullptr);
    ASSERT_EQ(w.Close(false, &slot), nullptr);
  }
  ASSERT_TRUE(slot.file.valid());
  EXPECT_EQ(slot.path, path_);
  EXPECT_EQ(inodeOfFd(slot.file.get()), inodeOf(path_));
  // The slot's descriptor is still usable (the writer did not close it).
  EXPECT_EQ(fsync(slot.file.get()), 0);
  EXPECT_EQ(readFile(path_), "hello");
}

TEST_F(BlockWriterTest, OpenFailureOnFirstWrite) {
  const std::string path = dir_ + "/missing/target";
  CreateFileAndBufWriter w(path, 16, 2, 0, &elog_);
  Err e = w.WriteAt("abc", 3, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(msgOf(e), "could not open file " + path);
  EXPECT_EQ(exitOf(e), 2);
  EXPECT_EQ(w.WriteAt("abc", 3, 3), e);
  EXPECT_EQ(w.Close(true, nullptr), e);
}

// /dev/full takes the open and fails every write with ENOSPC.
TEST_F(BlockWriterTest, WriteFailures) {
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  {
    SCOPED_TRACE("block write inside WriteAt");
    FileSlot slot;
    CreateFileAndBufWriter w("/dev/full", 4, 2, 0, &elog_);
    Err e = w.WriteAt("abcdef", 6, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(msgOf(e), "could not write to file /dev/full");
    auto* pe = findAs<PathError>(e);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->errnum(), ENOSPC);
    EXPECT_EQ(exitOf(e), ENOSPC);
    EXPECT_EQ(w.WriteAt("gh", 2, 6), e);
    EXPECT_EQ(w.Close(false, &slot), e);
    EXPECT_TRUE(slot.file.valid());
  }
  {
    SCOPED_TRACE("partial block at Close");
    FileSlot slot;
    CreateFileAndBufWriter w("/dev/full", 4, 2, 0, &elog_);
    ASSERT_EQ(w.WriteAt("ab", 2, 0), nullptr);
    Err e = w.Close(false, &slot);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(msgOf(e), "could not write to file /dev/full during closing");
    EXPECT_EQ(exitOf(e), ENOSPC);
    EXPECT_TRUE(slot.file.valid());
    EXPECT_EQ(w.Close(false, &slot), e);
  }
}

// ---------------------------------------------------------------------------------------------
// Links, exclusive creation and the size at Close.

// A symbolic link at the target is never written through, whichever call opens the file first.
TEST_F(BlockWriterTest, LinkAtTheTargetIsRefused) {
  const std::string victim = dir_ + "/victim";
  enum class First { kWrite, kCloseEmpty, kInodeCheck };
  struct Case {
    const char* name;
    First first;
    bool exclusive;
  };
  for (Case c : {Case{"first write", First::kWrite, false},
                 Case{"first write, exclusive", First::kWrite, true},
                 Case{"empty file at Close", First::kCloseEmpty, false},
                 Case{"empty file at Close, exclusive", First::kCloseEmpty, true},
                 Case{"inode check", First::kInodeCheck, false}}) {
    SCOPED_TRACE(c.name);
    writeFile(victim, "victim");
    std::remove(path_.c_str());
    ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
    CreateFileAndBufWriter w(path_, 4, 2, 0, &elog_);
    if (c.exclusive) w.setCreateExclusive();
    w.setSizeAtClose(0);
    Err e;
    switch (c.first) {
      case First::kWrite:
        e = w.WriteAt("abcdef", 6, 0);
        break;
      case First::kCloseEmpty:
        e = w.Close(true, nullptr);
        break;
      case First::kInodeCheck:
        e = w.OpenAndCheckInode(inodeOf(path_), nullptr);
        break;
    }
    ASSERT_NE(e, nullptr);
    auto* pe = findAs<PathError>(e);
    ASSERT_NE(pe, nullptr) << errText(e);
    EXPECT_EQ(pe->errnum(), c.exclusive ? EEXIST : ELOOP);
    EXPECT_EQ(exitOf(e), c.exclusive ? EEXIST : ELOOP);
    EXPECT_FALSE(w.createdTarget());
    w.Close(true, nullptr);
    EXPECT_EQ(readFile(victim), "victim");
  }
}

TEST_F(BlockWriterTest, ExclusiveModeCreatesTheTargetOrFails) {
  {
    SCOPED_TRACE("created by the first write");
    CreateFileAndBufWriter w(path_, 4, 2, 0, &elog_);
    w.setCreateExclusive();
    ASSERT_EQ(w.WriteAt("abcdef", 6, 0), nullptr);
    ASSERT_EQ(w.WriteAt("gh", 2, 6), nullptr);
    ASSERT_EQ(w.Close(false, nullptr), nullptr);
    EXPECT_TRUE(w.createdTarget());
    EXPECT_EQ(readFile(path_), "abcdefgh");
  }
  {
    SCOPED_TRACE("an existing file is never taken over");
    writeFile(path_, "someone else's");
    CreateFileAndBufWriter w(path_, 4, 2, 0, &elog_);
    w.setCreateExclusive();
    Err e = w.WriteAt("abc", 3, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(msgOf(e), "could not open file " + path_);
    EXPECT_EQ(exitOf(e), EEXIST);
    EXPECT_FALSE(w.createdTarget());
    EXPECT_EQ(w.Close(true, nullptr), e);
    EXPECT_EQ(readFile(path_), "someone else's");
  }
  {
    SCOPED_TRACE("nothing written: created empty at Close");
    std::remove(path_.c_str());
    CreateFileAndBufWriter w(path_, 4, 2, 0, &elog_);
    w.setCreateExclusive();
    ASSERT_EQ(w.Close(true, nullptr), nullptr);
    EXPECT_TRUE(w.createdTarget());
    EXPECT_TRUE(exists(path_));
    EXPECT_EQ(readFile(path_), "");
  }
}

// A descriptor the caller prepared (a temporary file that starts with the cached bytes) takes
// the writes at their offsets, keeps the bytes around them, and counts as the writer's own.
TEST_F(BlockWriterTest, AdoptedTargetTakesTheWrites) {
  writeFile(path_, "0123456789");
  CreateFileAndBufWriter w(path_ + ".other", 4, 2, 3, &elog_);
  w.adoptCreatedTarget(UniqueFd(::open(path_.c_str(), O_RDWR | O_CLOEXEC)));
  EXPECT_TRUE(w.createdTarget());
  ASSERT_EQ(w.WriteAt("abc", 3, 0), nullptr);
  ASSERT_EQ(w.Close(false, nullptr), nullptr);
  EXPECT_EQ(readFile(path_), "012abc6789");
  EXPECT_FALSE(exists(path_ + ".other"));
}

// A whole download sets the size at Close: the file ends with the delivered bytes, whether the
// old file was longer, shorter or absent, and also when nothing at all was delivered.
TEST_F(BlockWriterTest, SizeAtCloseLeavesExactlyTheDeliveredBytes) {
  struct Case {
    const char* name;
    std::string old;  // "-" for no file
    std::string data;
    bool withSlot;
  };
  for (const Case& c : {Case{"longer file", std::string(100, 'x'), "twelve bytes", false},
                        Case{"longer file, slot", std::string(100, 'x'), "twelve bytes", true},
                        Case{"shorter file", "xy", "twelve bytes", false},
                        Case{"no file", "-", "twelve bytes", false},
                        Case{"empty object over a file", std::string(100, 'x'), "", false},
                        Case{"empty object over a file, slot", std::string(100, 'x'), "", true}}) {
    SCOPED_TRACE(c.name);
    std::remove(path_.c_str());
    if (c.old != "-") writeFile(path_, c.old);
    FileSlot slot;
    CreateFileAndBufWriter w(path_, 8, 2, 0, &elog_);
    w.setSizeAtClose(static_cast<int64_t>(c.data.size()));
    if (!c.data.empty()) {
      ASSERT_EQ(w.WriteAt(c.data.data(), c.data.size(), 0), nullptr);
    }
    ASSERT_EQ(w.Close(c.data.empty(), c.withSlot ? &slot : nullptr), nullptr);
    EXPECT_EQ(readFile(path_), c.data);
    EXPECT_EQ(slot.file.valid(), c.withSlot);
  }
}

// ---------------------------------------------------------------------------------------------
// The inode check.

TEST_F(BlockWriterTest, OpenAndCheckInodeKeepsTheMatchingHandle) {
  writeFile(path_, "0123456789");
  CreateFileAndBufWriter w(path_, 4, 2, 2, &elog_);
  ASSERT_EQ(w.OpenAndCheckInode(inodeOf(path_), nullptr), nullptr);
  // The writes go to the checked file even after it was renamed away.
  const std::string moved = dir_ + "/moved";
  ASSERT_EQ(rename(path_.c_str(), moved.c_str()), 0);
  ASSERT_EQ(w.WriteAt("abcdef", 6, 0), nullptr);
  ASSERT_EQ(w.Close(false, nullptr), nullptr);
  EXPECT_EQ(readFile(moved), "01abcdef89");
  EXPECT_FALSE(exists(path_));
}

TEST_F(BlockWriterTest, OpenAndCheckInodeMismatchGivesUpTheHandleOnly) {
  writeFile(path_, "old");
  const uint64_t wrong = inodeOf(path_) + 1;
  for (bool withSlot : {false, true}) {
    SCOPED_TRACE(withSlot);
    FileSlot slot;
    CreateFileAndBufWriter w(path_, 4, 2, 0, &elog_);
    Err e = w.OpenAndCheckInode(wrong, withSlot ? &slot : nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(exitOf(e), 236);
    EXPECT_EQ(msgOf(e), "Inode " + std::to_string(wrong) + " does not match with open file inode " +
                            std::to_string(inodeOf(path_)));
    EXPECT_EQ(slot.file.valid(), withSlot);
    // The writer is not failed: a later download still works.
    ASSERT_EQ(w.WriteAt("new", 3, 0), nullptr);
    ASSERT_EQ(w.Close(false, nullptr), nullptr);
    EXPECT_EQ(readFile(path_), "new");
  }
}

TEST_F(BlockWriterTest, OpenAndCheckInodeOfMissingFile) {
  CreateFileAndBufWriter w(path_, 4, 2, 0, &elog_);
  Err e = w.OpenAndCheckInode(42, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(msgOf(e), "could not create empty file " + path_);
  EXPECT_EQ(exitOf(e), 2);
  EXPECT_FALSE(exists(path_));  // never created
  EXPECT_EQ(w.WriteAt("a", 1, 0), e);
  EXPECT_EQ(w.Close(true, nullptr), e);
  EXPECT_FALSE(exists(path_));
}

// ---------------------------------------------------------------------------------------------
// Trace lines of -debugwriter.

class TraceCapture {
 public:
  TraceCapture() : f_(open_memstream(&buf_, &len_)) {}
  ~TraceCapture() {
    std::fclose(f_);
    free(buf_);
  }
  std::FILE* stream() const { return f_; }
  std::string text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* f_;
};

TEST_F(BlockWriterTest, TraceLines) {
  elog_.DebugWriter = true;
  TraceCapture cap;
  CreateFileAndBufWriter w(path_, 4, 1, 0, &elog_);
  w.setTraceStream(cap.stream());
  ASSERT_EQ(w.WriteAt("ab", 2, 0), nullptr);
  ASSERT_EQ(w.WriteAt("cdefghijkl", 10, 2), nullptr);
  ASSERT_EQ(w.WriteAt("mn", 2, 12), nullptr);
  ASSERT_EQ(w.WriteAt("opqrs", 5, 14), nullptr);
  ASSERT_EQ(w.Close(false, nullptr), nullptr);
  EXPECT_EQ(readFile(path_), "abcdefghijklmnopqrs");
  const std::string p = path_;
  EXPECT_EQ(
      cap.text(),
      "--> WriteAt(0): Enter: downloadOffset: 0, length: 2\n"
      "WriteAt(0): No file handle, opening " +
          p +
          "\n"
          "WriteAt(0): downloadOffset: 0, length: 2, fileOffset: 0, alignedOffset: 0 (0), idx: 0, "
          "blocksize: 4\n"
          "findEmpty: exit buffer 1 \n"
          "WriteAt(0): Use new buffer! idx: 1, globalOffset: 0, alignedOffset: 0, inBlockOffset: "
          "0)\n"
          "WriteAt(0): filling block: 0 + 2 = 2; blocksize: 4 \n"
          "--> WriteAt(2): Enter: downloadOffset: 2, length: 10\n"
          "WriteAt(2): downloadOffset: 2, length: 10, fileOffset: 2, alignedOffset: 0 (0), idx: 1, "
          "blocksize: 4\n"
          "WriteAt(2): reusing buffer: idx: 1, alignedOffset: 0, inBlockOffset: 0, dataLength: 2\n"
          "WriteAt(2): crossing block boundary, legnth: 10\n"
          "WriteAt(2): -> fill up block: inBlockOffset: 0, alignedOffset: 0, copyLength: 2, "
          "copyOverrun: -, pOffset: 0\n"
          "WriteAt(2): -> full block write: inBlockOffset: 0, alignedOffset: 4, copyLength: 4, "
          "copyOverrun: -, pOffset: 2\n"
          "WriteAt(2): -> full block write: inBlockOffset: 0, alignedOffset: 8, copyLength: 4, "
          "copyOverrun: -, pOffset: 6\n"
          "WriteAt(2): -> freeing buffer idx: 1 ; file offset: 8 \n"
          "--> WriteAt(12): Enter: downloadOffset: 12, length: 2\n"
          "WriteAt(12): downloadOffset: 12, length: 2, fileOffset: 12, alignedOffset: 12 (3), idx: "
          "0, "
          "blocksize: 4\n"
          "findEmpty: exit buffer 1 \n"
          "WriteAt(12): Use new buffer! idx: 1, globalOffset: 0, alignedOffset: 12, inBlockOffset: "
          "0)\n"
          "WriteAt(12): filling block: 0 + 2 = 2; blocksize: 4 \n"
          "--> WriteAt(14): Enter: downloadOffset: 14, length: 5\n"
          "WriteAt(14): downloadOffset: 14, length: 5, fileOffset: 14, alignedOffset: 12 (3), idx: "
          "1, "
          "blocksize: 4\n"
          "WriteAt(14): reusing buffer: idx: 1, alignedOffset: 12, inBlockOffset: 0, dataLength: "
          "2\n"
          "WriteAt(14): crossing block boundary, legnth: 5\n"
          "WriteAt(14): -> fill up block: inBlockOffset: 0, alignedOffset: 12, copyLength: 2, "
          "copyOverrun: -, pOffset: 0\n"
          "WriteAt(14): -> start new block: inBlockOffset: 0, alignedOffset: 16, copyLength: 3, "
          "copyOverrun: -, pOffset: 2\n"
          "Close: bufDesc: 1; fileOffset: 16, from: 0, to: 3, length: 3 \n");
}

TEST_F(BlockWriterTest, TraceLinesWithoutBufferAndWithGlobalOffset) {
  elog_.DebugWriter = true;
  TraceCapture cap;
  writeFile(path_, "");
  CreateFileAndBufWriter w(path_, 10, 0, 25, &elog_);
  w.setTraceStream(cap.stream());
  ASSERT_NE(w.WriteAt("ab", 2, 3), nullptr);
  EXPECT_EQ(
      cap.text(),
      "--> WriteAt(3): Enter: downloadOffset: 3, length: 2\n"
      "WriteAt(3): No file handle, opening " +
          path_ +
          "\n"
          "WriteAt(3): downloadOffset: 3, length: 2, fileOffset: 28, alignedOffset: 20 (2), "
          "idx: 0, blocksize: 10\n"
          "findEmpty: exit no buffer\n"
          "WriteAt(3): Could not find unused buffer! idx: 0, globalOffset: 25, alignedOffset: "
          "20, inBlockOffset: 8)\n");
}

TEST_F(BlockWriterTest, NoTraceWithoutDebugWriter) {
  TraceCapture cap;
  CreateFileAndBufWriter w(path_, 4, 1, 0, &elog_);
  w.setTraceStream(cap.stream());
  ASSERT_EQ(w.WriteAt("abcdefg", 7, 0), nullptr);
  ASSERT_EQ(w.Close(false, nullptr), nullptr);
  EXPECT_EQ(cap.text(), "");
}

// ---------------------------------------------------------------------------------------------
// The direct mode: no buffers, any order, failures.

// Without buffers, neither the concurrency nor the number of blocks in flight limits the direct
// mode: blocks started and left incomplete in any order all land, also with concurrency 0.
TEST_F(BlockWriterTest, DirectModeNeedsNoBuffers) {
  const std::string data = pattern(80, 11);
  // Five blocks of 16 bytes, each begun before any is finished, and finished backwards.
  const std::vector<std::pair<size_t, size_t>> pieces = {
      {0, 3}, {16, 3}, {32, 3}, {48, 3}, {64, 3}, {67, 13}, {51, 13}, {35, 13}, {19, 13}, {3, 13}};
  for (int concurrency : {0, 1}) {
    SCOPED_TRACE(concurrency);
    std::remove(path_.c_str());
    CreateFileAndBufWriter w(path_, 16, concurrency, 0, &elog_,
                             CreateFileAndBufWriter::Mode::kDirect);
    for (auto [at, n] : pieces) {
      ASSERT_EQ(w.WriteAt(data.data() + at, n, static_cast<int64_t>(at)), nullptr) << at;
    }
    ASSERT_EQ(w.Close(false, nullptr), nullptr);
    EXPECT_EQ(readFile(path_), data);
  }
}

// /dev/full takes the open and fails every write with ENOSPC: the first direct write fails, the
// failure is kept, and Close hands the handle to the slot.
TEST_F(BlockWriterTest, DirectWriteFailure) {
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  FileSlot slot;
  CreateFileAndBufWriter w("/dev/full", 4, 2, 0, &elog_, CreateFileAndBufWriter::Mode::kDirect);
  Err e = w.WriteAt("ab", 2, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(msgOf(e), "could not write to file /dev/full");
  EXPECT_EQ(exitOf(e), ENOSPC);
  EXPECT_EQ(w.WriteAt("cd", 2, 2), e);
  EXPECT_EQ(w.Close(false, &slot), e);
  EXPECT_TRUE(slot.file.valid());
}

// A file that cannot grow past a limit (RLIMIT_FSIZE, as a full quota would): the write that
// crosses the limit fails with EFBIG, every later write returns the same failure without
// touching the file, and Close neither flushes nor sets the size. Both modes.
TEST_F(BlockWriterTest, FailureMidwayStopsAllLaterWrites) {
  constexpr size_t kLimit = 40;
  const std::string data = pattern(64, 21);
  for (auto mode : {CreateFileAndBufWriter::Mode::kBlocks, CreateFileAndBufWriter::Mode::kDirect}) {
    SCOPED_TRACE(mode == CreateFileAndBufWriter::Mode::kDirect ? "direct" : "blocks");
    std::remove(path_.c_str());
    CreateFileAndBufWriter w(path_, 16, 4, 0, &elog_, mode);
    w.setSizeAtClose(static_cast<int64_t>(data.size()));
    // The first two blocks fit below the limit.
    ASSERT_EQ(w.WriteAt(data.data(), 32, 0), nullptr);

    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit lim = old;
    lim.rlim_cur = kLimit;
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    Err e = w.WriteAt(data.data() + 32, 16, 32);
    Err later = w.WriteAt(data.data() + 48, 16, 48);
    Err closed = w.Close(false, nullptr);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    ASSERT_NE(e, nullptr);
    auto* pe = findAs<PathError>(e);
    ASSERT_NE(pe, nullptr) << errText(e);
    EXPECT_EQ(pe->errnum(), EFBIG);
    EXPECT_EQ(later, e);
    EXPECT_EQ(closed, e);
    // What reached the file: the blocks before the failure and at most the bytes below the
    // limit of the failing one; nothing after it, and no size set at Close.
    const std::string got = readFile(path_);
    EXPECT_GE(got.size(), 32u);
    EXPECT_LE(got.size(), kLimit);
    EXPECT_EQ(got, data.substr(0, got.size()));
  }
}

// ---------------------------------------------------------------------------------------------
// Preallocation in the block mode, through a recording stand-in for fallocate.

struct PreallocRecord {
  std::vector<std::pair<int64_t, int64_t>> calls;  // (offset, length)
  int failWith = 0;                                // errno to fail with, 0 to succeed
};
PreallocRecord gPrealloc;

int recordingPreallocate(int, int64_t off, int64_t len) {
  gPrealloc.calls.emplace_back(off, len);
  if (gPrealloc.failWith == 0) return 0;
  errno = gPrealloc.failWith;
  return -1;
}

// Each file write is preallocated over exactly the range it writes: whole blocks, the first
// partial block of a ranged download, the rest at Close; never beyond the written bytes. A
// failing preallocation is only a hint: the data still lands. A file system without the call
// is asked once; one that failed for another reason (no space yet) is asked again.
TEST_F(BlockWriterTest, BlockWritesArePreallocatedExactly) {
  using Calls = std::vector<std::pair<int64_t, int64_t>>;
  struct Case {
    const char* name;
    int failWith;
    Calls want;
  };
  // Global offset 5, blocks of 16, runs 20 + 30 + 4 bytes: file bytes [5, 59).
  const Calls all = {{5, 11}, {16, 16}, {32, 16}, {48, 11}};
  for (const Case& c :
       {Case{"supported", 0, all}, Case{"no space", ENOSPC, all},
        Case{"unsupported", EOPNOTSUPP, {{5, 11}}}, Case{"no such call", ENOSYS, {{5, 11}}}}) {
    SCOPED_TRACE(c.name);
    gPrealloc = PreallocRecord{{}, c.failWith};
    std::remove(path_.c_str());
    const std::string data = pattern(54, 4);
    CreateFileAndBufWriter w(path_, 16, 2, 5, &elog_);
    w.setPreallocate(&recordingPreallocate);
    size_t at = 0;
    for (size_t n : {20, 30, 4}) {
      ASSERT_EQ(w.WriteAt(data.data() + at, n, static_cast<int64_t>(at)), nullptr);
      at += n;
    }
    ASSERT_EQ(w.Close(false, nullptr), nullptr);
    EXPECT_EQ(gPrealloc.calls, c.want);
    EXPECT_EQ(readFile(path_), overlay("", data, 5));
  }
  // The direct mode never asks.
  gPrealloc = PreallocRecord{};
  std::remove(path_.c_str());
  CreateFileAndBufWriter d(path_, 16, 2, 0, &elog_, CreateFileAndBufWriter::Mode::kDirect);
  d.setPreallocate(&recordingPreallocate);
  ASSERT_EQ(d.WriteAt("0123456789abcdefXY", 18, 0), nullptr);
  ASSERT_EQ(d.Close(false, nullptr), nullptr);
  EXPECT_TRUE(gPrealloc.calls.empty());
}

// The real preallocation on this file system neither grows the file nor allocates beyond the
// bytes written: a short last block leaves the file at its exact size.
TEST_F(BlockWriterTest, PreallocationKeepsTheSize) {
  const std::string data = pattern(4096 * 3 + 100, 8);
  CreateFileAndBufWriter w(path_, 4096, 2, 0, &elog_);
  ASSERT_EQ(w.WriteAt(data.data(), data.size(), 0), nullptr);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096 * 3);  // the partial block is still buffered
  ASSERT_EQ(w.Close(false, nullptr), nullptr);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
  EXPECT_EQ(readFile(path_), data);
}

}  // namespace
}  // namespace bf
