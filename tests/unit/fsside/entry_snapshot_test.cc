// The snapshot of a cache entry and the comparison of what the path names now with it: every
// change that can put other bytes, another kind or another owner under the path is seen, also a
// rewrite whose modification time was set back; nothing the entry's own reading does is.
#include "src/fsside/entry_snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "src/util/unique_fd.h"
#include "tests/support/test_support.h"

namespace bf {
namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

TEST(EntrySnapshot, ReadsKindAndLinkTextWithoutFollowing) {
  testutil::TempDir dir;
  writeFile(dir.file("f"), "0123456789");
  ASSERT_EQ(::symlink("f", dir.file("l").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0755), 0);
  struct Case {
    const char* name;
    EntryKind kind;
    const char* linkText;
  };
  for (const Case& c : {Case{"f", EntryKind::kFile, ""}, Case{"l", EntryKind::kLink, "f"},
                        Case{"d", EntryKind::kDirectory, ""}}) {
    EntrySnapshot s;
    ASSERT_EQ(readEntrySnapshot(dir.file(c.name), AT_FDCWD, &s), nullptr) << c.name;
    EXPECT_EQ(s.kind, c.kind) << c.name;
    EXPECT_EQ(s.linkText, c.linkText) << c.name;
    EXPECT_EQ(checkEntryUnchanged(dir.file(c.name), AT_FDCWD, s), nullptr) << c.name;
  }
  // Relative to a directory descriptor, by the last element.
  UniqueFd d(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EntrySnapshot s;
  ASSERT_EQ(readEntrySnapshot(dir.file("l"), d.get(), &s), nullptr);
  EXPECT_TRUE(s.isLink());
  EXPECT_EQ(checkEntryUnchanged(dir.file("l"), d.get(), s), nullptr);
  EXPECT_NE(readEntrySnapshot(dir.file("absent"), AT_FDCWD, &s), nullptr);
}

TEST(EntrySnapshot, EveryChangeOfTheFileIsSeen) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    const char* what;  // part of the FileChangedError's text; "" when nothing changed
    bool sameEntry;    // checkSameEntry still holds
  };
  const std::vector<Case> cases = {
      {"read only",
       [](const std::string& p) {
         std::ifstream in(p);
         std::string s;
         in >> s;
       },
       "", true},
      {"grown", [](const std::string& p) { std::ofstream(p, std::ios::app) << "x"; }, "size",
       false},
      {"rewritten with the same size and its times set back",
       [](const std::string& p) {
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         writeFile(p, "abcdefghij");
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       "change time", true},
      {"mode changed", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); },
       "change time", true},
      {"another file renamed over it",
       [](const std::string& p) {
         writeFile(p + ".n", "0123456789");
         ASSERT_EQ(::rename((p + ".n").c_str(), p.c_str()), 0);
       },
       "another file", false},
      {"a link in its place",
       [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::symlink("elsewhere", p.c_str()), 0);
       },
       "another file", false},
      {"a directory in its place",
       [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
       },
       "another file", false},
      {"gone", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, "gone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, "0123456789");
    EntrySnapshot s;
    ASSERT_EQ(readEntrySnapshot(path, AT_FDCWD, &s), nullptr);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // The change time has a clock tick's resolution: let one pass, so that a change shows.
    usleep(20000);
    c.change(path);
    Err e = checkEntryUnchanged(path, AT_FDCWD, s);
    if (*c.what == '\0') {
      EXPECT_EQ(e, nullptr) << errText(e);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_NE(findAs<FileChangedError>(e), nullptr);
      EXPECT_NE(e->text().find(c.what), std::string::npos) << e->text();
    }
    EXPECT_EQ(checkSameEntry(path, AT_FDCWD, s) == nullptr, c.sameEntry);
    // The descriptor opened before the change sees every change too: of its data, and the loss
    // of its name (an unlinked file's change time moves).
    Err held = checkDescriptorUnchanged(fd.get(), path, s);
    EXPECT_EQ(held != nullptr, *c.what != '\0') << errText(held);
  }
}

TEST(EntrySnapshot, DirectoriesCountOwnerAndModeNotTheirEntries) {
  testutil::TempDir dir;
  const std::string d = dir.file("d");
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  EntrySnapshot s;
  ASSERT_EQ(readEntrySnapshot(d, AT_FDCWD, &s), nullptr);
  writeFile(d + "/inside", "x");  // moves the directory's times, not what it uploads
  EXPECT_EQ(checkEntryUnchanged(d, AT_FDCWD, s), nullptr);
  ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
  Err e = checkEntryUnchanged(d, AT_FDCWD, s);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->text().find("mode"), std::string::npos) << e->text();
}

}  // namespace
}  // namespace bf
