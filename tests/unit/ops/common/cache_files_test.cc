// The file-side steps both downloads share: the range end check at the 64-bit limit, the
// temporary names and files of -rename, truncation that never follows a link, and the -m
// decision.
#include "src/ops/common/cache_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

#include "src/errors/system_errors.h"
#include "src/util/timefmt.h"
#include "tests/support/zone_guard.h"

namespace bf {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(CacheFiles, RangeEndFits) {
  struct Case {
    int64_t offset, length;
    bool fits;
  };
  const Case cases[] = {
      {0, -1, true},
      {0, 0, true},
      {kMax, -1, true},
      {kMax, 1, true},
      {kMax, 2, false},
      {kMax - 999, 1000, true},
      {kMax - 998, 1000, false},
      {9223372036854775000, 1000, false},
      {1, kMax, true},
      {2, kMax, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rangeEndFits(c.offset, c.length), c.fits) << c.offset << " " << c.length;
  }
}

TEST(CacheFiles, TemporaryNamesAreHiddenBesideTheFileAndNeverRepeat) {
  const SysTime now = SysTime(std::chrono::seconds(1700000000));
  const std::string a = downloadTempName("/fs/dir/file", now);
  const std::string b = downloadTempName("/fs/dir/file", now);
  EXPECT_EQ(a.rfind("/fs/dir/.file.2023-11-14T22:13:20Z.", 0), 0u) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(downloadTempName("file", now).rfind("./.file.", 0), 0u);
}

class CacheFilesOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bf-cache-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& data) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << data;
    return p;
  }
  static std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

TEST_F(CacheFilesOnDisk, TruncationNeverFollowsALink) {
  const std::string file = write("file", "0123456789");
  ASSERT_EQ(truncateNoFollow(file, 4), nullptr);
  EXPECT_EQ(std::filesystem::file_size(file), 4u);

  const std::string victim = write("victim", "0123456789");
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_NE(truncateNoFollow(link, 2), nullptr);
  EXPECT_EQ(std::filesystem::file_size(victim), 10u);

  EXPECT_NE(truncateNoFollow(dir_ + "/missing", 0), nullptr);
}

// The temporary file of -rename: created exclusively with the permission bits of the regular
// file it replaces; for a ranged download a copy of that file's bytes; a link, a directory or a
// pipe at the cached path refused for the copy, with nothing left behind.
TEST_F(CacheFilesOnDisk, RenameTempTakesModeAndForARangeTheCachedBytes) {
  enum class At { kNothing, kFile, kLink, kDir, kPipe };
  struct Case {
    const char* name;
    At at;
    bool startFromCached;
    int err;  // 0: success
    std::string want;
    mode_t mode;
  };
  const Case cases[] = {
      {"whole, over a file", At::kFile, false, 0, "", 0640},
      {"ranged, over a file", At::kFile, true, 0, "cached bytes", 0640},
      {"whole, nothing there", At::kNothing, false, 0, "", 0600},
      {"ranged, nothing there", At::kNothing, true, 0, "", 0600},
      {"whole, over a link", At::kLink, false, 0, "", 0600},
      {"ranged, over a link", At::kLink, true, ELOOP, "", 0},
      {"ranged, over a directory", At::kDir, true, EISDIR, "", 0},
      {"ranged, over a pipe", At::kPipe, true, EINVAL, "", 0},
  };
  const std::string victim = write("victim", "victim's bytes");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/cached" + std::to_string(n);
    const std::string temp = dir_ + "/.cached" + std::to_string(n++) + ".tmp";
    switch (c.at) {
      case At::kNothing:
        break;
      case At::kFile:
        write(path.substr(dir_.size() + 1), "cached bytes");
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        break;
      case At::kLink:
        ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
        break;
      case At::kDir:
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        break;
      case At::kPipe:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
    }
    UniqueFd fd;
    Err e = createRenameTemp(AT_FDCWD, path, temp, c.startFromCached, &fd);
    if (c.err != 0) {
      ASSERT_NE(findAs<PathError>(e), nullptr) << errText(e);
      EXPECT_EQ(findAs<PathError>(e)->errnum(), c.err) << errText(e);
      EXPECT_FALSE(fd.valid());
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
      continue;
    }
    ASSERT_EQ(e, nullptr) << errText(e);
    ASSERT_TRUE(fd.valid());
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    std::string got(64, '\0');
    got.resize(static_cast<size_t>(std::max<ssize_t>(0, ::pread(fd.get(), got.data(), 64, 0))));
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(readAll(victim), "victim's bytes");
}

// A temporary name that exists already is never taken over, and what is there stays.
TEST_F(CacheFilesOnDisk, RenameTempIsCreatedExclusively) {
  const std::string path = write("cached", "cached bytes");
  const std::string temp = write(".cached.tmp", "someone else's");
  UniqueFd fd;
  Err e = createRenameTemp(AT_FDCWD, path, temp, true, &fd);
  ASSERT_NE(findAs<PathError>(e), nullptr) << errText(e);
  EXPECT_EQ(findAs<PathError>(e)->errnum(), EEXIST);
  EXPECT_EQ(readAll(temp), "someone else's");
}

// The copy keeps the cached file's holes (unfetched ranges stay unallocated) and its size.
TEST_F(CacheFilesOnDisk, RenameTempKeepsTheHolesOfTheCachedFile) {
  const std::string path = dir_ + "/sparse";
  {
    UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    ASSERT_TRUE(f.valid());
    ASSERT_EQ(::pwrite(f.get(), "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(f.get(), "tail", 4, 64 << 20), 4);
    ASSERT_EQ(::ftruncate(f.get(), (96 << 20) + 1), 0);
  }
  UniqueFd fd;
  ASSERT_EQ(createRenameTemp(AT_FDCWD, path, dir_ + "/.sparse.tmp", true, &fd), nullptr);
  struct stat src {
  }, dst{};
  ASSERT_EQ(::stat(path.c_str(), &src), 0);
  ASSERT_EQ(::fstat(fd.get(), &dst), 0);
  EXPECT_EQ(dst.st_size, src.st_size);
  EXPECT_LE(dst.st_blocks, src.st_blocks);
  char buf[4];
  ASSERT_EQ(::pread(fd.get(), buf, 4, 64 << 20), 4);
  EXPECT_EQ(std::string(buf, 4), "tail");
  ASSERT_EQ(::pread(fd.get(), buf, 4, 32 << 20), 4);
  EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
}

// A ranged request becomes whole only when the object's stamp time sorts after -m; the stamp
// time is the local wall-clock time, so a zone east of UTC shifts it forward.
TEST(CacheFiles, NewerObjectMakesTheRequestWhole) {
  ZoneGuard zone("XST-2");
  const SysTime lastModified = SysTime(std::chrono::seconds(1700000000));  // 22:13:20Z
  struct Case {
    const char* since;
    bool whole;
  };
  const Case cases[] = {
      {"2023-11-15T00:13:19Z", true},   // a second before the stamp time (two hours east)
      {"2023-11-15T00:13:20Z", false},  // the stamp time itself: not newer
      {"2023-11-14T22:13:20Z", true},   // the UTC time would be wrong here
  };
  for (const auto& c : cases) {
    config cfg;
    cfg.ifModifiedSinceStr = c.since;
    const ByteRange r = wholeIfObjectIsNewer(cfg, {100, 50}, lastModified, "azDownload");
    EXPECT_EQ(!r.partial(), c.whole) << c.since;
    if (!c.whole) {
      EXPECT_EQ(r.offset, 100);
      EXPECT_EQ(r.length, 50);
    }
  }
}

}  // namespace
}  // namespace bf
