#include "src/fsside/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/test_support.h"

namespace bf {
namespace {

using testutil::TempDir;

TEST(BeneathPath, CanonicalForm) {
  for (const char* ok : {"", "a", "a/b", "a/..b/.c", "a b/c"}) {
    EXPECT_TRUE(isCanonicalRelPath(ok)) << ok;
  }
  for (const char* bad : {"/a", "a/", "a//b", ".", "./a", "a/.", "a/./b", "..", "a/../b", "/"}) {
    EXPECT_FALSE(isCanonicalRelPath(bad)) << bad;
  }
}

// A tree with a directory, a file, links to a directory outside and to a file outside, run
// through openat2 and through the element walk alike.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/d/e").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/d/out").c_str()), 0);
    ASSERT_EQ(::symlink((outside_ + "/f").c_str(), (root_ + "/d/flink").c_str()), 0);
    ASSERT_EQ(::symlink("e", (root_ + "/d/inner").c_str()), 0);  // a link that stays inside
    rootFd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd_, 0);
  }
  void TearDown() override {
    if (rootFd_ >= 0) ::close(rootFd_);
  }

  // errno of a failed open, 0 when it opened (the descriptor closed again).
  int openErr(const std::string& rel, int flags, mode_t mode = 0) {
    errno = 0;
    int fd = GetParam() ? openBeneathByWalk(rootFd_, rel, flags, mode)
                        : openBeneath(rootFd_, rel, flags, mode);
    if (fd < 0) return errno;
    const int fdFlags = ::fcntl(fd, F_GETFD);
    EXPECT_NE(fdFlags & FD_CLOEXEC, 0) << rel;
    ::close(fd);
    return 0;
  }

  TempDir dir_;
  std::string root_ = dir_.file("root");
  std::string outside_ = dir_.file("outside");
  int rootFd_ = -1;
};

TEST_P(Beneath, OpensAndCreatesBelowTheRoot) {
  EXPECT_EQ(openErr("", O_RDONLY | O_DIRECTORY), 0);
  EXPECT_EQ(openErr("d/e", O_RDONLY | O_DIRECTORY), 0);
  EXPECT_EQ(openErr("d/e/new", O_RDWR | O_CREAT | O_EXCL, 0600), 0);
  struct stat st {};
  ASSERT_EQ(::lstat((root_ + "/d/e/new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(openErr("d/missing/x", O_RDWR | O_CREAT, 0600), ENOENT);
}

TEST_P(Beneath, NeverThroughALinkAtAnyLevel) {
  struct Case {
    const char* rel;
    int flags;
  } cases[] = {
      {"d/out/new", O_RDWR | O_CREAT},    // a directory of the path is a link out
      {"d/out", O_RDONLY | O_DIRECTORY},  // the directory itself
      {"d/flink", O_RDWR | O_CREAT},      // the last element is a link to a file
      {"d/inner/x", O_RDWR | O_CREAT},    // a link that stays inside is refused all the same
  };
  for (const Case& k : cases) {
    EXPECT_EQ(openErr(k.rel, k.flags, 0600), ELOOP) << k.rel;
  }
  struct stat st {};
  EXPECT_NE(::lstat((outside_ + "/new").c_str(), &st), 0);
  EXPECT_NE(::lstat((outside_ + "/f").c_str(), &st), 0);
  EXPECT_NE(::lstat((root_ + "/d/e/x").c_str(), &st), 0);
}

TEST_P(Beneath, RefusesPathsNotInCanonicalForm) {
  for (const char* rel : {"/etc", "../outside", "d/../d/e", "d//e", "./d", "d/"}) {
    EXPECT_EQ(openErr(rel, O_RDONLY), EINVAL) << rel;
  }
}

INSTANTIATE_TEST_SUITE_P(Resolution, Beneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace bf
