// The pure rules of the bulk download: size fields and their rounding, list-line fields, the
// worker-count rule, the cache path of a list name (and the names that must never become one),
// the retry decision and the list reader's line limit.
#include "src/ops/bulk/downloadall_logic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/util/percent.h"
#include "src/util/unique_fd.h"

namespace bf {
namespace {

using namespace std::string_view_literals;

config quietConfig() {
  config c{};
  c.elogInfo = std::make_shared<ErrorLogInfo>();
  return c;
}

TEST(BulkRound, SizesAndUnits) {
  const config c = quietConfig();
  constexpr int64_t kBlock = 4194304;
  struct Case {
    const char* text;
    int64_t block;
    int64_t want;
  } cases[] = {
      {"10K", 1, 10241},  // 10240 is a whole number of 1-byte blocks: one more
      {"2m", 1, 2097153},
      {"7", 1, 8},
      {"7", 4096, 4096},
      {"4096", 4096, 8192},  // already whole: gains a block
      {"5M", kBlock, 2 * kBlock},
      {"1M", kBlock, kBlock},
      {"4M", kBlock, 2 * kBlock},
      {"3x", 1024, 1024},  // an unknown unit letter: plain bytes
      {"1b", 1024, 1024},  // B multiplies by one
      {"1G", 1, 1073741825},
      {"1e", 1, (int64_t{1} << 60) + 1},
      {"0", kBlock, 0},  // below 1: unchanged
      {"", kBlock, 0},
      {"K", kBlock, 0},
      {"99999999999999999999", 1, INT64_MAX},  // saturates, no overflow
      {"9E", kBlock, INT64_MAX - INT64_MAX % kBlock},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Round(c, k.text, k.block), k.want) << k.text << " block " << k.block;
  }
}

TEST(BulkRound, PowerSaturatesAtTheLargestValue) {
  EXPECT_EQ(powOf(1024, 0), 1);
  EXPECT_EQ(powOf(1024, 2), 1048576);
  EXPECT_EQ(powOf(1024, 7), INT64_MAX);
}

TEST(BulkListLine, FieldsOffsetsAndNames) {
  config c = quietConfig();
  c.partSizeKib = 1024;  // at most 4096 KiB: the 4 MiB rounding block applies
  struct Case {
    const char* line;
    size_t fields;
    int64_t offset, length;
    const char* name;
  } cases[] = {
      {"5M 1M dir/file", 3, 4194304, 4194304, "dir/file"},
      {"0 4M dir/file", 3, 0, 8388608, "dir/file"},
      {"dir/file", 1, 0, 0, "dir/file"},
      {"dir/file extra", 2, 0, 0, "dir/file"},
      {"1 2 a b c", 5, 0, 4194304, "a"},  // fields after the third are ignored
      {"1  a", 3, 0, 0, "a"},             // two blanks: an empty length field
      {"", 1, 0, 0, ""},
  };
  for (const Case& k : cases) {
    ListLine l = parseListLine(c, k.line);
    EXPECT_EQ(l.fields, k.fields) << k.line;
    EXPECT_EQ(l.offset, k.offset) << k.line;
    EXPECT_EQ(l.length, k.length) << k.line;
    EXPECT_EQ(l.name, k.name) << k.line;
  }
  c.partSizeKib = 8192;  // a larger block size becomes the rounding block
  EXPECT_EQ(parseListLine(c, "9M 1 x").offset, 8388608);
  EXPECT_EQ(listRoundingBlock(4096), 4194304);
  EXPECT_EQ(listRoundingBlock(4097), 4097 * 1024);
}

TEST(BulkWorkers, HalvedUntilEightLinesFallToEachAndAtMost128) {
  struct Case {
    int64_t threads;
    uint64_t total;
    int want;
  } cases[] = {
      {8, 20, 2},  // 8 -> 4 -> 2
      {8, 0, 1},       {8, 64, 8},  {8, 63, 4},   {500, 1000000, 128},
      {128, 1023, 64}, {0, 100, 1}, {-3, 100, 1}, {1, 0, 1},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(workerCount(k.threads, k.total), k.want) << k.threads << " " << k.total;
  }
}

TEST(BulkWorkers, OverlappedCountDoublesWithinTheSameBounds) {
  struct Case {
    int64_t threads;
    uint64_t total;
    int want;
  } cases[] = {
      {32, 2000, 64}, {32, 256, 32},     {8, 64, 8},         {8, 20, 2},
      {8, 0, 1},      {64, 100000, 128}, {100, 100000, 128}, {int64_t{1} << 62, 100000, 128},
      {0, 100, 1},    {-3, 100, 1},      {1, 16, 2},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(overlappedWorkerCount(k.threads, k.total), k.want) << k.threads << " " << k.total;
  }
}

// Parents of listed names that are no listed name themselves; a directory marker "m/" is an
// object of its own name, not of "m"; a leading slash makes no empty directory.
TEST(BulkListedDirectories, ParentsThatAreNoName) {
  const std::vector<std::string> names = {"a/b/c", "a", "x/y", "x/y/z", "top", "m/", "m/n", "/q/r"};
  ListedDirectories dirs;
  for (const std::string& n : names) dirs.addParentsOf(n);
  for (const std::string& n : names) dirs.dropName(n);
  struct Case {
    const char* rel;
    bool only;
  } cases[] = {{"a/b", true},  {"x", true},    {"m", true},      {"/q", true}, {"a", false},
               {"x/y", false}, {"top", false}, {"a/b/c", false}, {"", false},  {"zz", false}};
  for (const Case& k : cases) EXPECT_EQ(dirs.onlyDirectory(k.rel), k.only) << k.rel;
  EXPECT_EQ(dirs.size(), 4u);
}

TEST(BulkEntry, PathsAndVerdicts) {
  const std::string fset = "/fs/set";
  struct Case {
    std::string_view name;
    EntryVerdict want;
    std::string_view filePath;
    std::string_view objectName;
  } cases[] = {
      {"dir/file", EntryVerdict::kEntry, "/fs/set/dir/file", "dir/file"},
      {"dir/", EntryVerdict::kEntry, "/fs/set/dir/", "dir/"},
      {"/fs/set/a/b", EntryVerdict::kEntry, "/fs/set/a/b", "a/b"},
      {"", EntryVerdict::kNothing, "", ""},
      {"/fs/set", EntryVerdict::kBadLength, "/fs/set", ""},
      {"/fs/set/", EntryVerdict::kBadLength, "/fs/set/", ""},
      {"/fs/setx/a", EntryVerdict::kOutside, "/fs/setx/a", ""},  // no element boundary
      {"/etc/passwd", EntryVerdict::kOutside, "/etc/passwd", ""},
      {"/fs", EntryVerdict::kOutside, "/fs", ""},
      {".", EntryVerdict::kSkipped, "/fs/set/.", "."},
      {"..", EntryVerdict::kSkipped, "/fs/set/..", ".."},
      {".snapshots/s1/f", EntryVerdict::kSkipped, "/fs/set/.snapshots/s1/f", ".snapshots/s1/f"},
      {"/fs/set/.zel/m", EntryVerdict::kSkipped, "/fs/set/.zel/m", ".zel/m"},
      {".ptrash/x", EntryVerdict::kSkipped, "/fs/set/.ptrash/x", ".ptrash/x"},
      {".pconflicts/x", EntryVerdict::kSkipped, "/fs/set/.pconflicts/x", ".pconflicts/x"},
      {".zelous/x", EntryVerdict::kEntry, "/fs/set/.zelous/x", ".zelous/x"},
      {"../escape", EntryVerdict::kOutside, "/fs/set/../escape", "../escape"},
      {"a/../../escape", EntryVerdict::kOutside, "/fs/set/a/../../escape", "a/../../escape"},
      {"a/..", EntryVerdict::kOutside, "/fs/set/a/..", "a/.."},
      {"/fs/set/../x", EntryVerdict::kOutside, "/fs/set/../x", "../x"},
      {"a/..b/c", EntryVerdict::kEntry, "/fs/set/a/..b/c", "a/..b/c"},
      // Legal file-name bytes are kept exactly; a NUL would end the path early.
      {"a\tb", EntryVerdict::kEntry, "/fs/set/a\tb", "a\tb"},
      {"cr\r", EntryVerdict::kEntry, "/fs/set/cr\r", "cr\r"},
      {"a\nb/c", EntryVerdict::kEntry, "/fs/set/a\nb/c", "a\nb/c"},
      {"a\x7f", EntryVerdict::kEntry, "/fs/set/a\x7f", "a\x7f"},
      {"a\0b"sv, EntryVerdict::kOutside, "/fs/set/a\0b"sv, "a\0b"sv},
      // Names that reach the cache file of another name: never written.
      {"c0//x", EntryVerdict::kNotCanonical, "/fs/set/c0//x", "c0//x"},
      {"dot/./x", EntryVerdict::kNotCanonical, "/fs/set/dot/./x", "dot/./x"},
      {"./x", EntryVerdict::kNotCanonical, "/fs/set/./x", "./x"},
      {"x/.", EntryVerdict::kNotCanonical, "/fs/set/x/.", "x/."},
      {"d//", EntryVerdict::kNotCanonical, "/fs/set/d//", "d//"},
      {"/fs/set//x", EntryVerdict::kNotCanonical, "/fs/set//x", "/x"},
  };
  for (const Case& k : cases) {
    EntryPaths p;
    EXPECT_EQ(deriveEntry(fset, k.name, &p), k.want) << k.name;
    if (k.want == EntryVerdict::kNothing) continue;
    EXPECT_EQ(p.filePath, k.filePath) << k.name;
    EXPECT_EQ(p.objectName, k.objectName) << k.name;
  }
}

// In the list made from the bucket a name is a key: one beginning with "/" is not a full path
// but a key with an empty first element (a bucket prefix "b/" and the key "b//fs/set/x" would
// otherwise land on the file of "b/x").
TEST(BulkEntry, KeysBeginningWithASlash) {
  EntryPaths p;
  EXPECT_EQ(deriveEntry("/fs/set", "/fs/set/x", &p, true), EntryVerdict::kNotCanonical);
  EXPECT_EQ(deriveEntry("/fs/set", "/fs/set/x", &p, false), EntryVerdict::kEntry);
  EXPECT_EQ(p.objectName, "x");
  EXPECT_EQ(deriveEntry("/fs/set", "a/b/", &p, true), EntryVerdict::kEntry);
}

TEST(BulkEntry, ParentAndOwnListNames) {
  EXPECT_EQ(parentDir("/a/b/c"), "/a/b");
  EXPECT_EQ(parentDir("/a/b/"), "/a");
  EXPECT_EQ(parentDir("/a"), "/");
  EXPECT_EQ(decodeOwnListName("a%25b%0Ac%41%0a"), "a%b\nc%41\n");
  EXPECT_EQ(decodeOwnListName("%2541"), "%41");  // decoded once, left to right
}

// The failed list's form: "%" and line feed escaped, every other byte kept, so that each name is
// one line and decodes back exactly (also with the listing's PercentDecode for UTF-8 names).
TEST(BulkEntry, ListNamesEncodeToOneLineAndBack) {
  struct Case {
    std::string_view name;
    std::string_view encoded;
  } cases[] = {
      {"/fs/set/plain name", "/fs/set/plain name"}, {"/fs/set/a\nb", "/fs/set/a%0Ab"},
      {"/fs/set/100%/x", "/fs/set/100%25/x"},       {"/fs/set/%0A\n", "/fs/set/%250A%0A"},
      {"tab\tand cr\r", "tab\tand cr\r"},           {"\xff\xfe not UTF-8", "\xff\xfe not UTF-8"},
      {"caf\xc3\xa9 %", "caf\xc3\xa9 %25"},
  };
  for (const Case& k : cases) {
    const std::string enc = encodeListName(k.name);
    EXPECT_EQ(enc, k.encoded) << k.name;
    EXPECT_EQ(enc.find('\n'), std::string::npos) << k.name;
    EXPECT_EQ(decodeOwnListName(enc), k.name) << k.name;
    if (k.name.find('\xff') == std::string_view::npos) {
      EXPECT_EQ(PercentDecode(enc), k.name) << k.name;
    }
  }
}

TEST(BulkRetry, OnlyInodeFailures) {
  EXPECT_TRUE(isInodeRetryFailure(brevError(nullptr, "inode", 236)));
  EXPECT_TRUE(isInodeRetryFailure(brevError(nullptr, "inode", 1236)));
  EXPECT_FALSE(isInodeRetryFailure(brevError(nullptr, "other", 2)));
  EXPECT_FALSE(isInodeRetryFailure(storeError(newError("x"), "store")));
  EXPECT_FALSE(isInodeRetryFailure(pathError("open", "/x", ENOENT)));
  EXPECT_FALSE(isInodeRetryFailure(nullptr));
}

class BulkReader : public ::testing::Test {
 protected:
  // A reader over the given bytes (through a pipe, fed by a file so large inputs work).
  std::vector<std::string> readAll(const std::string& bytes, ListReader::Result* last,
                                   ListReader::Form form = ListReader::Form::kCallersList) {
    char name[] = "/tmp/bf-listreader-XXXXXX";
    int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::lseek(fd, 0, SEEK_SET);
    ::unlink(name);
    ListReader r{UniqueFd(fd), form};
    std::vector<std::string> lines;
    std::string line;
    while ((*last = r.next(&line)) == ListReader::Result::kLine) lines.push_back(line);
    return lines;
  }
};

TEST_F(BulkReader, SplitsLinesAndStopsAtAnOverlongOne) {
  ListReader::Result last;
  EXPECT_EQ(readAll("a\nb\r\n\nc", &last), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(last, ListReader::Result::kEnd);
  EXPECT_TRUE(readAll("", &last).empty());

  const std::string longest(kMaxListLine, 'x');
  std::vector<std::string> got = readAll(longest + "\nnext\n", &last);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], longest);
  EXPECT_EQ(last, ListReader::Result::kEnd);

  // A carriage return before the line feed ends a caller's line; in the own list it ends a name.
  EXPECT_EQ(readAll("cr\r\n\rx\r\nlast\r", &last, ListReader::Form::kOwnList),
            (std::vector<std::string>{"cr\r", "\rx\r", "last\r"}));
  EXPECT_EQ(readAll("cr\r\n\rx\r\nlast\r", &last), (std::vector<std::string>{"cr", "\rx", "last"}));

  // One byte more ends the reading: the lines after it are never seen.
  got = readAll("first\n" + longest + "x\nafter\n", &last);
  EXPECT_EQ(got, std::vector<std::string>{"first"});
  EXPECT_EQ(last, ListReader::Result::kTooLong);
}

TEST(BulkCount, LinesOfTheListFile) {
  config c = quietConfig();
  char name[] = "/tmp/bf-listcount-XXXXXX";
  UniqueFd fd(::mkstemp(name));
  ASSERT_TRUE(fd.valid());
  const std::string text = "a\nb\nc";
  const ssize_t written = ::write(fd.get(), text.data(), text.size());
  fd.reset();
  c.listFile = name;
  const uint64_t counted = getNumEntries(c);
  ::unlink(name);  // before any check can end the test
  ASSERT_EQ(written, 5);
  EXPECT_EQ(counted, 3u);
  EXPECT_EQ(getNumEntries(c), 0u);
}

}  // namespace
}  // namespace bf
