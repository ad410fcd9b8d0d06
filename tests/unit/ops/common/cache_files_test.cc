// The file-side steps both downloads share: the range end check at the 64-bit limit, the
// temporary names of -rename, truncation that never follows a link, and the -m decision.
#include "src/ops/common/cache_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>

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
    cfg.dataOffset = 100;
    cfg.dataLength = 50;
    cfg.ifModifiedSinceStr = c.since;
    wholeIfObjectIsNewer(cfg, lastModified, "azDownload");
    EXPECT_EQ(cfg.dataOffset == 0 && cfg.dataLength == 0, c.whole) << c.since;
    if (!c.whole) {
      EXPECT_EQ(cfg.dataOffset, 100);
      EXPECT_EQ(cfg.dataLength, 50);
    }
  }
}

}  // namespace
}  // namespace bf
