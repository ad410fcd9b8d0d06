#include "src/fsside/helper_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bf {
namespace {

std::string joined(const Args& a) { return commandLineText("", a).substr(1); }

TEST(PathSplit, DirectoryPartAndPrefixLength) {
  struct Case {
    std::string path, dir;
  };
  const Case cases[] = {
      {"/fs/d/file", "/fs/d"}, {"file", "."},       {"/file", "/"},
      {"/fs//d/./x", "/fs/d"}, {"/fs/d/", "/fs/d"}, {"a/../b/c", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(dirPart(c.path), c.dir) << c.path;

  // /cache/fs/ + pre/ + obj: the object name carries the bucket prefix.
  EXPECT_EQ(pathPrefixLength("/cache/fs/obj", "pre/", "pre/obj"), 10);
}

TEST(CachedBits, OnlyAParsedOddNumberSetsTheFlag) {
  struct Case {
    std::string out;
    bool cached;
  };
  const Case cases[] = {
      {"1\n", true}, {"  3  ", true}, {"0\n", false}, {"2", false},  {"", false},
      {"x", false},  {"1x", false},   {"-1", true},   {"\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCachedBits(c.out), c.cached) << "'" << c.out << "'";
}

TEST(NodeforgeForms, ArgumentVectors) {
  ErrorLogInfo verbose;
  verbose.VerboseFlag = true;
  verbose.ReqIdStr = "42";
  ErrorLogInfo quiet;
  quiet.ReqIdStr = "42";

  FileEntrySpec fe;
  fe.symlink = true;
  fe.cached = true;
  fe.size = 10;
  fe.parentInode = 7;
  fe.prefixLength = 5;
  fe.etag = "\"e\"";
  fe.time = "2024-01-02T03:04:05Z";
  fe.filePath = "/c/d/f";

  AttrEntrySpec ae;
  ae.directory = true;
  ae.size = 0;
  ae.parentInode = 7;
  ae.time = "T";
  ae.prefixLength = 6;
  ae.etag = "E";
  ae.filePath = "/c/d/";

  StampSpec st;
  st.snapDirLen = 3;
  st.prefixLength = 9;
  st.mappedDirLen = 4;
  st.downloadAll = true;
  st.time = "T";
  st.etag = "E";
  st.filePath = "f";

  StampSpec plain = st;
  plain.snapDirLen = 0;  // no -R: neither -L nor -M even with a mapped length
  plain.downloadAll = false;

  StampSpec noMapped = st;
  noMapped.mappedDirLen = 0;

  struct Case {
    const char* what;
    Args args;
    std::string want;
  };
  const Case cases[] = {
      {"trace", traceArgs("line"), "-T \"line\"\n"},
      {"attr read", attrReadArgs(&quiet, false, "/p"), "-A -F /p"},
      {"attr read -X -Q", attrReadArgs(&verbose, true, "/p"), "-Q 42 -X -A -F /p"},
      {"attr read no log", attrReadArgs(nullptr, true, "/p"), "-X -A -F /p"},
      {"acl read", aclReadArgs("/p"), "-A -F /p"},
      {"acl write", aclWriteArgs(&verbose, "/p", "u::rw-"), "-Q 42 -B -F /p -P u::rw-"},
      {"buffer write", bufferWriteArgs(&quiet, "/p", 12), "-B -F /p -O 12"},
      {"file entry", fileEntryArgs(&verbose, fe),
       "-Q 42 -l -C -s 10 -I 7 -L 5 -E \"e\" -m 2024-01-02T03:04:05Z -P /c/d -K f"},
      {"dir with attrs", attrEntryArgs(&quiet, ae), "-d -s 0 -I 7 -m T -L 6 -E E -P /c/d -K d"},
      {"dir entry", dirEntryArgs(&quiet, true, 7, 6, "/c/d"), "-H -d -I 7 -L 6 -P /c -K d"},
      {"symlink", symlinkEntryArgs(&verbose, "../t", 7, 5, "/c/l"),
       "-Q 42 -S ../t -I 7 -L 5 -P /c -K l"},
      {"stamp full", stampArgs(&quiet, st), "-R 3 -L 9 -M 4 -H -G -m T -E E -P . -K f"},
      {"stamp no -R", stampArgs(&quiet, plain), "-G -m T -E E -P . -K f"},
      {"stamp -M 0", stampArgs(&quiet, noMapped), "-R 3 -L 9 -H -G -m T -E E -P . -K f"},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(c.args), c.want) << c.what;
}

TEST(TagforgeForms, ArgumentVectors) {
  EXPECT_EQ(lsxattrArgs("/p"), (Args{"lsxattr", "/p"}));
  EXPECT_EQ(getxattrArgs("/p", {"user.a", "zel.blockuid"}),
            (Args{"getxattr", "/p", "user.a", "zel.blockuid"}));
  EXPECT_EQ(setxattrArgs("/p", {{"user.a", "1"}, {"zel.blockuid", "u"}}),
            (Args{"setxattr", "/p", "user.a", "1", "zel.blockuid", "u"}));
}

TEST(CommandLineText, ProgramThenArguments) {
  EXPECT_EQ(commandLineText("/bin/nodeforge", {"-A", "-F", "/p q"}), "/bin/nodeforge -A -F /p q");
  EXPECT_EQ(commandLineText("/bin/x", {}), "/bin/x");
}

}  // namespace
}  // namespace bf
