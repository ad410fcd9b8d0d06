// The command lines of the entry builders (createDir, createDirXattr) and their reading of the
// helper's cached-bits answer, run against a small recording helper script.
#include "src/ops/common/dir_entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "src/errors/transfer_error.h"
#include "tests/support/scoped_env.h"

namespace bf {
namespace {

namespace fs = std::filesystem;

// A helper directory holding a "nodeforge" that records its arguments one per line, prints the
// content of the file "out" and exits with the number in the file "rc". BLOBFERRY_HELPER_DIR
// points at it for the fixture's life.
class FakeHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bf-entries-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The script finds its files through $0, so each test keeps to its own directory. Every run
    // overwrites "args", which therefore shows the last run only, and a missing "rc" means exit 0.
    // The temporary stream closes the script before anything can run it.
    std::ofstream(dir_ + "/nodeforge")
        << "#!/bin/sh\n"
           "d=$(dirname \"$0\")\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args\"\n"
           "[ -f \"$d/out\" ] && cat \"$d/out\"\n"
           "exit $(cat \"$d/rc\" 2>/dev/null || echo 0)\n";
    // A file made through ofstream has no execute bit, so the helper could not be started without
    // this.
    ASSERT_EQ(chmod((dir_ + "/nodeforge").c_str(), 0755), 0);
    helperDir_.emplace("BLOBFERRY_HELPER_DIR", dir_);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed mkdtemp; dir_ is then still empty and
    // there is nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Both files are rewritten on each call, so neither the output nor the exit code of an earlier
  // case carries over.
  void answer(const std::string& out, int rc = 0) {
    std::ofstream(dir_ + "/out") << out;
    std::ofstream(dir_ + "/rc") << rc;
  }
  std::vector<std::string> recordedArgs() {
    std::ifstream in(dir_ + "/args");
    std::vector<std::string> args;
    // An empty argument stays visible as an empty element, but an argument holding a line feed
    // would be split in two.
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }
  std::string logText() {
    std::ifstream in(dir_ + "/log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A request for filePath and objectName; verbose requests log to a file in the helper
  // directory (so no trace line runs the helper).
  config request(const std::string& filePath, const std::string& objectName,
                 const std::string& bprefix = "", bool verbose = false) {
    config c;
    c.filePath = filePath;
    c.objectName = objectName;
    c.bprefix = bprefix;
    c.parentInode = 77;
    c.elogInfo = std::make_shared<ErrorLogInfo>();
    // The id reaches the command line, as "-Q req-9", only in the verbose cases.
    c.elogInfo->ReqIdStr = "req-9";
    if (verbose) {
      c.elogInfo->VerboseFlag = true;
      c.elogInfo->LogFileEnabled = true;
      c.elogInfo->Logfile = dir_ + "/log";
    }
    return c;
  }

  std::string dir_;
  std::optional<testutil::ScopedEnv> helperDir_;
};

using Args = std::vector<std::string>;

// The number after -L is the path length less the key length without the bucket prefix. "/fs/a/b"
// with "pre/a/b" and "pre/" gives 7 - (7 - 4) = 4, the length of "/fs/"; the key "a/d/" gives 7 -
// 4 + 1 = 4. A path without a slash has "." as its parent. Passing a flag pointer adds -H.
TEST_F(FakeHelper, CreateDirPrefixLengthAndFlags) {
  struct Case {
    const char* filePath;
    const char* objectName;
    const char* bprefix;
    bool isObjDir;
    bool withFlag;
    bool verbose;
    Args want;
  } cases[] = {
      {"/fs/a/b",
       "a/b",
       "",
       false,
       false,
       false,
       {"-d", "-I", "77", "-L", "4", "-P", "/fs/a", "-K", "b"}},
      {"/fs/a/b",
       "pre/a/b",
       "pre/",
       false,
       false,
       false,
       {"-d", "-I", "77", "-L", "4", "-P", "/fs/a", "-K", "b"}},
      // A key ending in "/" is one byte longer than the entry's path: the +1 makes up for it.
      {"/fs/a/d",
       "a/d/",
       "",
       true,
       false,
       false,
       {"-d", "-I", "77", "-L", "4", "-P", "/fs/a", "-K", "d"}},
      {"/fs/a/d",
       "a/d",
       "",
       false,
       true,
       false,
       {"-H", "-d", "-I", "77", "-L", "4", "-P", "/fs/a", "-K", "d"}},
      {"/fs/a/d",
       "a/d",
       "",
       false,
       true,
       true,
       {"-Q", "req-9", "-H", "-d", "-I", "77", "-L", "4", "-P", "/fs/a", "-K", "d"}},
      {"d", "d", "", false, false, false, {"-d", "-I", "77", "-L", "0", "-P", ".", "-K", "d"}},
  };
  for (const auto& tc : cases) {
    answer("");
    config c = request(tc.filePath, tc.objectName, tc.bprefix, tc.verbose);
    bool flag = false;
    EXPECT_EQ(createDir(c, tc.isObjDir, tc.withFlag ? &flag : nullptr), nullptr);
    EXPECT_EQ(recordedArgs(), tc.want) << tc.filePath << " " << tc.objectName;
    EXPECT_FALSE(flag) << "createDir leaves the flag to its caller";
  }
}

TEST_F(FakeHelper, CreateDirReturnsTheRunErrorUnwrapped) {
  answer("", 9);
  config c = request("/fs/a", "a");
  Err e = createDir(c, false, nullptr);
  ASSERT_NE(e, nullptr);
  // The error is not yet a TransferError; wrapping it with brevError, as the next line does, still
  // finds the helper's exit code 9.
  EXPECT_EQ(asTransferError(e), nullptr) << e->text();
  EXPECT_EQ(brevError(e, "x")->text().find("BREV_ERROR 9:"), 0u);
}

// Here -d depends on isObjDir, while createDir sends it in every case above, and a flag pointer
// adds -C instead of -H. The directory rows use the key "a/b/", whose extra byte again leaves -L
// at 4.
TEST_F(FakeHelper, CreateDirXattrCommandLines) {
  struct Case {
    bool isObjDir;
    bool withFlag;
    bool verbose;
    Args want;
  } cases[] = {
      {false,
       false,
       false,
       {"-s", "123", "-I", "77", "-m", "2024-01-02T03:04:05Z", "-L", "4", "-E", "\"e\"", "-P",
        "/fs/a", "-K", "b"}},
      {true,
       false,
       false,
       {"-d", "-s", "123", "-I", "77", "-m", "2024-01-02T03:04:05Z", "-L", "4", "-E", "\"e\"", "-P",
        "/fs/a", "-K", "b"}},
      {true,
       true,
       true,
       {"-Q", "req-9", "-C", "-d", "-s", "123", "-I", "77", "-m", "2024-01-02T03:04:05Z", "-L", "4",
        "-E", "\"e\"", "-P", "/fs/a", "-K", "b"}},
  };
  for (const auto& tc : cases) {
    answer("0");
    config c = request("/fs/a/b", tc.isObjDir ? "a/b/" : "a/b", "", tc.verbose);
    bool flag = true;
    EXPECT_EQ(createDirXattr(c, tc.isObjDir, tc.withFlag ? &flag : nullptr, 123, "\"e\"",
                             "2024-01-02T03:04:05Z"),
              nullptr);
    EXPECT_EQ(recordedArgs(), tc.want) << tc.isObjDir << tc.withFlag << tc.verbose;
  }
}

// The lowest bit of the answer decides: 3, 1 and -1 have it set, 2 and 0 do not. Blanks around the
// number are ignored, but output that is not one whole number, such as "3 4", counts as 0 and is
// no error.
TEST_F(FakeHelper, CreateDirXattrCachedBits) {
  struct Case {
    const char* out;
    bool want;
    const char* logged;  // the number the debug line shows
  } cases[] = {
      {"3\n", true, "caBits 3"},  {"1", true, "caBits 1"},    {"  -1 \t\n", true, "caBits -1"},
      {"2\n", false, "caBits 2"}, {"0", false, "caBits 0"},   {"word", false, "caBits 0"},
      {"", false, "caBits 0"},    {"3 4", false, "caBits 0"},
  };
  for (const auto& tc : cases) {
    answer(tc.out);
    // A line left by an earlier case could satisfy the search below, since several cases expect
    // the same "caBits 0".
    fs::remove(dir_ + "/log");
    config c = request("/fs/a/b", "a/b", "", true);
    // Starting from the opposite of the wanted value proves that the call wrote the flag in both
    // directions.
    bool flag = !tc.want;
    ASSERT_EQ(createDirXattr(c, false, &flag, 1, "\"e\"", "t"), nullptr) << tc.out;
    EXPECT_EQ(flag, tc.want) << "output '" << tc.out << "'";
    EXPECT_NE(logText().find(std::string("getobjmetats: ") + tc.logged), std::string::npos)
        << logText();
  }
}

TEST_F(FakeHelper, CreateDirXattrFailureLeavesFlagCleared) {
  // The output "1" would set the flag if the run had succeeded, so a cleared flag shows that the
  // answer of a failed run is not used.
  answer("1", 22);
  config c = request("/fs/a/b", "a/b");
  bool flag = true;
  Err e = createDirXattr(c, false, &flag, 1, "\"e\"", "t");
  ASSERT_NE(e, nullptr);
  // Unlike createDir, this builder wraps the run error itself, and the helper's exit code 22
  // becomes the ExitCode.
  const TransferError* te = asTransferError(e);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ExitCode(), 22);
  // Searching backwards from position 0 matches only at the start, so the text after this prefix
  // is left open.
  EXPECT_EQ(te->Error().rfind("BREV_ERROR 22: \"Unable to exec nodeforge\"", 0), 0u) << te->Error();
  EXPECT_FALSE(flag);
}

}  // namespace
}  // namespace bf
