#include "src/util/pathname.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace bf {
namespace {

TEST(CleanPath, CollapsesSeparatorsAndDotElementsLexically) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"a/..", "."},
      {"../a", "../a"},
      {"../../a/../b", "../../b"},
      {"a/../../b", "../b"},
      {"./logfile", "logfile"},
      {"/var/log/../tmp/./x.log", "/var/tmp/x.log"},
      {"...", "..."},
      {"a/..b/c", "a/..b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(BaseName, LastElementWithoutTrailingSlashes) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"blobferry", "blobferry"},
      {"/usr/bin/blobferry", "blobferry"},
      {"./bin/blobferry/", "blobferry"},
      {"a//", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(baseName(c.in), c.want) << c.in;
}

TEST(NameInDir, WholePathAtTheWorkingDirectoryElseTheLastElement) {
  EXPECT_EQ(nameInDir(AT_FDCWD, "/fs/a/b"), "/fs/a/b");
  EXPECT_EQ(nameInDir(3, "/fs/a/b"), "b");
  EXPECT_EQ(nameInDir(3, "/fs/a/"), "a");
}

}  // namespace
}  // namespace bf
