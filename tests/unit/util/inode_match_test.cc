/*
 * Checks that InodeMatch accepts a path only when the entry there has the given inode number, and
 * that its refusals carry exit status 236 with an exact text. The tests build real files and
 * symbolic links in a temporary directory and read the expected numbers with lstat or stat,
 * depending on whether the link or its target is meant. Lookups by path come first, then lookups
 * relative to an open directory.
 */
#include "src/util/inode_match.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/util/unique_fd.h"
#include "tests/support/test_support.h"

namespace bf {
namespace {

// Gives the inode of a symbolic link itself. On failure the zeroed st makes the result 0, and the
// test goes on.
uint64_t lstatIno(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Follows a symbolic link, so it gives the target's inode.
uint64_t statIno(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

TEST(InodeMatch, EntryItselfIsComparedAndAMismatchIsBrev236) {
  testutil::TempDir dir;
  const std::string file = dir.file("f");
  // The temporary stream is destroyed at the end of the statement, which closes the file before it
  // is examined.
  std::ofstream(file) << "x";
  const std::string link = dir.file("l");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  const std::string missing = dir.file("missing");
  const uint64_t fileIno = statIno(file);
  const uint64_t linkIno = lstatIno(link);
  // The link cases prove something only if the link and its target have different inodes.
  ASSERT_NE(fileIno, linkIno);

  struct Case {
    const char* name;
    std::string path;
    uint64_t inode;
    bool ok;
    std::string text;  // full error text when not ok
  };
  // The empty path and the missing path share this message, but only the missing one has a system
  // error to report as the underlying cause.
  const std::string noStat = "Could not get stat information from the open file";
  const Case cases[] = {
      {"same file", file, fileIno, true, ""},
      {"directory", dir.path(), statIno(dir.path()), true, ""},
      {"link's own entry: the link is not followed", link, linkIno, true, ""},
      {"link's target inode does not match the link", link, fileIno, false,
       "BREV_ERROR 236: \"Inode " + std::to_string(fileIno) +
           " does not match with open file inode " + std::to_string(linkIno) +
           "\" UNDERLYING \"<nil>\""},
      {"other inode", file, fileIno + 1, false,
       "BREV_ERROR 236: \"Inode " + std::to_string(fileIno + 1) +
           " does not match with open file inode " + std::to_string(fileIno) +
           "\" UNDERLYING \"<nil>\""},
      {"large given inode printed unsigned", file, UINT64_MAX, false,
       "BREV_ERROR 236: \"Inode 18446744073709551615 does not match with open file inode " +
           std::to_string(fileIno) + "\" UNDERLYING \"<nil>\""},
      {"empty path", "", 1, false, "BREV_ERROR 236: \"" + noStat + "\" UNDERLYING \"<nil>\""},
      {"missing path", missing, 1, false,
       "BREV_ERROR 236: \"" + noStat + "\" UNDERLYING \"lstat " + missing +
           ": no such file or directory\""},
  };
  for (const auto& c : cases) {
    Err e = InodeMatch(c.path, c.inode);
    if (c.ok) {
      EXPECT_EQ(e, nullptr) << c.name << ": " << errText(e);
      continue;
    }
    ASSERT_NE(e, nullptr) << c.name;
    auto* te = asTransferError(e);
    // Looks at the concrete type, since asTransferError alone would not show that the error is a
    // BrevError.
    ASSERT_NE(dynamic_cast<const BrevError*>(te), nullptr) << c.name;
    EXPECT_EQ(te->ExitCode(), 236) << c.name;
    EXPECT_FALSE(te->IsCritical()) << c.name;
    EXPECT_EQ(e->text(), c.text) << c.name;
  }
}

// With a directory descriptor the entry is the path's last element in that directory: the
// directories the path names are not walked (one of them being a link out does not matter), and
// a link there is compared as itself.
TEST(InodeMatch, RelativeToADirectoryDescriptor) {
  testutil::TempDir dir;
  const std::string file = dir.file("f");
  std::ofstream(file) << "x";
  ASSERT_EQ(symlink(file.c_str(), dir.file("l").c_str()), 0);
  // dirFd owns the descriptor and fd below only borrows it, so dirFd has to outlive the InodeMatch
  // calls.
  const UniqueFd dirFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dirFd.valid());
  const int fd = dirFd.get();
  // The path's directory does not exist: only its last element counts.
  EXPECT_EQ(InodeMatch("/nonexistent/bf/f", statIno(file), fd), nullptr);
  EXPECT_EQ(InodeMatch("/nonexistent/bf/l", lstatIno(dir.file("l")), fd), nullptr);
  // The target's inode must be refused, which shows that the link is not followed in this mode
  // either.
  Err e = InodeMatch("/nonexistent/bf/l", statIno(file), fd);
  EXPECT_EQ(exitStatusOf(e), 236) << errText(e);
  e = InodeMatch("/nonexistent/bf/missing", 1, fd);
  ASSERT_NE(e, nullptr);
  // The text names the full path as given, although only "missing" was looked up in the directory.
  EXPECT_EQ(e->text(),
            "BREV_ERROR 236: \"Could not get stat information from the open file\" "
            "UNDERLYING \"lstat /nonexistent/bf/missing: no such file or directory\"");
}

TEST(InodeMatch, MissingPathKeepsTheSystemError) {
  Err e = InodeMatch("/nonexistent/bf/x", 1);
  // findAs searches the wrapped errors, so callers can still reach the errno behind the outer
  // error.
  auto* pe = findAs<PathError>(e);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->errnum(), ENOENT);
  // The fixed rc keeps the exit status at 236 although the wrapped errno alone would give 2.
  EXPECT_EQ(exitStatusOf(e), 236);
}

}  // namespace
}  // namespace bf
