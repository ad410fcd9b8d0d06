// What a user installs and reads: the manual page made from the option table, the version line,
// and the Debian packages unpacked into a scratch root.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/support/itest.h"

namespace bf::itest {
namespace {

// Option names of the -h listing: lines "  -name" or "  -name type".
std::set<std::string> helpOptions(const std::string& text) {
  std::set<std::string> names;
  std::istringstream in(text);
  std::string line;
  const std::regex entry("^  -([A-Za-z0-9-]+)( (int|uint|string))?(\t.*)?$");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, entry)) names.insert(m[1]);
  }
  return names;
}

// Option names of the manual page's OPTIONS section: ".B \-name" or ".BI \-name ..." right
// after ".TP".
std::set<std::string> pageOptions(const std::string& page) {
  std::set<std::string> names;
  std::istringstream in(page);
  std::string line, prev;
  const std::regex entry(R"(^\.BI? \\-((?:[A-Za-z0-9]|\\-)+)( .*)?$)");
  std::smatch m;
  bool inOptions = false;
  while (std::getline(in, line)) {
    if (line.rfind(".SH ", 0) == 0) inOptions = line == ".SH OPTIONS";
    if (inOptions && prev == ".TP" && std::regex_match(line, m, entry)) {
      names.insert(std::regex_replace(m[1].str(), std::regex(R"(\\-)"), "-"));
    }
    prev = line;
  }
  return names;
}

// groff's complaints about a page, at every warning level (empty when clean).
std::string groffWarnings(const std::string& page) {
  RunOutput r = runProgram("groff", {"-ww", "-z", "-man", page});
  return r.status == 0 ? r.err : r.describe();
}

const std::regex kVersionLine(
    R"(blobferry 0\.2\.0(\+[^ ]+)? \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ [^ ]*\n)");

TEST(ManualPage, ListsExactlyTheOptionsOfHelp) {
  RunOutput help = runBlobferry({"-h"});
  ASSERT_EQ(help.status, 0) << help.describe();
  const std::set<std::string> fromHelp = helpOptions(help.err);
  ASSERT_GT(fromHelp.size(), 50u) << help.err;

  const std::string page = readFile(buildDir() + "/man/blobferry.1");
  EXPECT_EQ(pageOptions(page), fromHelp);
  // Help texts and defaults travel too; one with a quoted default shows it.
  EXPECT_NE(page.find("Select way to store files as objects"), std::string::npos);
  EXPECT_NE(page.find(R"((default "full"))"), std::string::npos);
  EXPECT_NE(page.find("(default 8192)"), std::string::npos);
  for (const char* word : {"downloadall", "upload\\-attrs", "getobjmetats", "version"}) {
    EXPECT_NE(page.find(std::string(".TP\n.B ") + word + "\n"), std::string::npos) << word;
  }
}

TEST(ManualPage, PagesRenderWithoutWarnings) {
  for (const char* name : {"blobferry.1", "blobferry-standins.1"}) {
    const std::string page = buildDir() + "/man/" + name;
    EXPECT_EQ(groffWarnings(page), "") << name;
    EXPECT_EQ(readFile(page).find('@'), std::string::npos) << name << ": template marker left";
  }
}

TEST(VersionLine, ReleaseRevisionTimeAndHost) {
  RunOutput r = runBlobferry({"version"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(std::regex_match(r.err, kVersionLine)) << r.err;
  EXPECT_EQ(r.out, "");
}

std::vector<std::string> filesIn(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > suffix.size() &&
          n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(dir + "/" + n);
      }
    }
    closedir(d);
  }
  return out;
}

bool isExecutable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Each install component puts its files, and only those, under the prefix.
TEST(InstallComponents, EachComponentInstallsItsFiles) {
  struct Case {
    std::string component;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"blobferry",
       {"bin/blobferry", "share/man/man1/blobferry.1"},
       {"libexec/blobferry", "share/man/man1/blobferry-standins.1"}},
      {"standins",
       {"libexec/blobferry/nodeforge", "libexec/blobferry/tagforge",
        "share/man/man1/blobferry-standins.1"},
       {"bin", "share/man/man1/blobferry.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.component);
    TempDir prefix;
    RunOutput r = runProgram(
        "cmake", {"--install", buildDir(), "--prefix", prefix.path(), "--component", c.component});
    ASSERT_EQ(r.status, 0) << r.describe();
    for (const auto& f : c.present) EXPECT_TRUE(exists(prefix.file(f))) << f;
    for (const auto& f : c.absent) EXPECT_FALSE(exists(prefix.file(f))) << f;
  }
}

// cpack builds both packages from this build; they are unpacked into a scratch root, where the
// program, its page and the stand-ins work from their installed places.
TEST(DebianPackages, UnpackedPackagesWork) {
  TempDir out, root;
  RunOptions slow;
  slow.timeout = std::chrono::minutes(10);
  RunOutput r = runProgram(
      "cpack", {"-G", "DEB", "--config", buildDir() + "/CPackConfig.cmake", "-B", out.path()},
      slow);
  ASSERT_EQ(r.status, 0) << r.describe();
  const std::vector<std::string> debs = filesIn(out.path(), ".deb");
  ASSERT_EQ(debs.size(), 2u) << r.out;

  std::set<std::string> names;
  for (const auto& deb : debs) {
    RunOutput f = runProgram("dpkg-deb", {"--field", deb, "Package", "Version", "Depends"});
    ASSERT_EQ(f.status, 0) << f.describe();
    EXPECT_NE(f.out.find("Version: 0.2.0\n"), std::string::npos) << f.out;
    names.insert(f.out.substr(0, f.out.find('\n')));
    if (f.out.find("Package: blobferry\n") == 0) {
      EXPECT_NE(f.out.find("libcurl"), std::string::npos)
          << "shared-library dependencies: " << f.out;
    }
    RunOutput x = runProgram("dpkg", {"-x", deb, root.path()});
    ASSERT_EQ(x.status, 0) << x.describe();
  }
  EXPECT_EQ(names, (std::set<std::string>{"Package: blobferry", "Package: blobferry-standins"}));

  const std::string usr = root.path() + "/usr";
  r = runProgram(usr + "/bin/blobferry", {"version"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(std::regex_match(r.err, kVersionLine)) << r.err;

  for (const char* page : {"blobferry.1", "blobferry-standins.1"}) {
    const std::string path = usr + "/share/man/man1/" + page;
    RunOptions o;
    o.env = {{"MANPAGER", "cat"}, {"PAGER", "cat"}, {"MANWIDTH", "80"}};
    RunOutput m = runProgram("man", {"-l", path}, o);
    EXPECT_EQ(m.status, 0) << m.describe();
    EXPECT_EQ(m.err, "") << page;
    EXPECT_NE(m.out.find("SYNOPSIS"), std::string::npos) << page;
    EXPECT_EQ(groffWarnings(path), "") << page;
  }

  // The stand-ins live beside each other for BLOBFERRY_HELPER_DIR; without arguments they
  // refuse with 22.
  for (const char* tool : {"nodeforge", "tagforge"}) {
    const std::string path = usr + "/libexec/blobferry/" + tool;
    ASSERT_TRUE(isExecutable(path)) << path;
    EXPECT_EQ(runProgram(path, {}).status, 22) << tool;
  }
}

}  // namespace
}  // namespace bf::itest
