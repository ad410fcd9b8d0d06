#include "src/log/errorlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace bf {
namespace {

using testutil::readFile;
using testutil::ScopedEnv;
using testutil::StderrCapture;
using testutil::TempDir;

// A stand-in entry-creation helper that records its argument count and arguments, one run per
// line: "<argc><arg1><arg2>...|".
constexpr const char* kRecordingHelper =
    "#!/bin/sh\n"
    "out=\"$(dirname \"$0\")/calls\"\n"
    "printf '%d' $# >> \"$out\"\n"
    "for a; do printf '<%s>' \"$a\" >> \"$out\"; done\n"
    "printf '|\\n' >> \"$out\"\n";

// A temporary helper directory with the recording helper, a log file path in it, and standard
// error captured.
class LogFixture {
 public:
  explicit LogFixture(const char* helperBody = kRecordingHelper)
      : env_("BLOBFERRY_HELPER_DIR", dir_.path()) {
    if (helperBody != nullptr) dir_.script("nodeforge", helperBody);
  }
  std::string logPath() const { return dir_.file("log.txt"); }
  std::string logText() const { return readFile(logPath()); }
  std::string calls() const { return readFile(dir_.file("calls")); }
  std::string stderrText() {
    cap_.restore();
    return cap_.text();
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
  StderrCapture cap_;
};

enum Dest { kNowhere, kFile, kHelper, kStderr };

TEST(ErrorlogRouting, EachKindOfLineGoesWhereTheSettingsSendIt) {
  struct Case {
    const char* name;
    std::optional<ErrorLogInfo> info;  // nullopt: no ErrorLogInfo at all
    Dest errorDest;
    Dest debugDest;
  };
  auto info = [](bool logFile, bool verbose, int64_t mode) {
    ErrorLogInfo i;
    i.LogFileEnabled = logFile;
    i.VerboseFlag = verbose;
    i.VerboseMode = mode;
    i.ReqIdStr = "9";
    return i;
  };
  const Case cases[] = {
      {"no ErrorLogInfo", std::nullopt, kNowhere, kNowhere},
      {"log file, not verbose", info(true, false, 0), kFile, kNowhere},
      {"log file, verbose", info(true, true, 0), kFile, kFile},
      {"log file wins over -vm 2", info(true, true, 2), kFile, kFile},
      {"no log file, not verbose", info(false, false, 2), kNowhere, kNowhere},
      {"tracing mode", info(false, true, 0), kHelper, kHelper},
      {"-vm 1", info(false, true, 1), kStderr, kNowhere},
      {"-vm 2", info(false, true, 2), kStderr, kStderr},
      {"-vm 7", info(false, true, 7), kStderr, kStderr},
      {"-vm -1", info(false, true, -1), kNowhere, kNowhere},
  };
  for (const auto& c : cases) {
    for (bool isError : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (isError ? ", Errorlog" : ", Debuglog"));
      LogFixture fx;
      std::optional<ErrorLogInfo> i = c.info;
      if (i) i->Logfile = fx.logPath();
      const ErrorLogInfo* p = i ? &*i : nullptr;
      if (isError) {
        Errorlog(p, "line %v", 1);
      } else {
        Debuglog(p, "line %v", 1);
      }
      Dest want = isError ? c.errorDest : c.debugDest;
      EXPECT_EQ(!fx.logText().empty(), want == kFile);
      EXPECT_EQ(!fx.calls().empty(), want == kHelper);
      EXPECT_EQ(!fx.stderrText().empty(), want == kStderr);
    }
  }
}

// Puts the command name back after a test changes it.
class CmdNameTest : public ::testing::Test {
 protected:
  void TearDown() override { setCmdName("blobferry"); }
};

TEST_F(CmdNameTest, LineForms) {
  ErrorLogInfo info;
  info.ReqIdStr = "42";
  EXPECT_EQ(cmdName(), "blobferry");
  EXPECT_EQ(streamFormLine(info, "a\nb\n"), "blobferry: reqId 42 ab");

  setCmdName("/usr/local/bin/bf-x");
  EXPECT_EQ(cmdName(), "/usr/local/bin/bf-x");
  EXPECT_EQ(streamFormLine(info, "m"), "bf-x: reqId 42 m");
  const std::regex fileForm(
      R"(\d{4}-\d{2}-\d{2}_\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{4}: \[E\] bf-x: first\nsecond\n)");
  std::string line = fileFormLine("first\nsecond");
  EXPECT_TRUE(std::regex_match(line, fileForm)) << line;
}

TEST_F(CmdNameTest, StandardErrorLine) {
  LogFixture fx;
  setCmdName("./bin/blobferry");
  ErrorLogInfo info;
  info.VerboseFlag = true;
  info.VerboseMode = 2;
  info.ReqIdStr = "0";
  Errorlog(&info, "Unable to get %v\nretry", "obj");
  Debuglog(&info, "done");
  EXPECT_EQ(fx.stderrText(),
            "blobferry: reqId 0 Unable to get objretry\nblobferry: reqId 0 done\n");
}

TEST(ErrorlogMessage, PercentWithoutArgumentsIsKept) {
  struct Case {
    const char* name;
    std::function<void(const ErrorLogInfo*)> log;
    std::string want;
  };
  const Case cases[] = {
      {"no arguments", [](auto* i) { Errorlog(i, "object a%20b %v 100%"); },
       "blobferry: reqId r object a%20b %v 100%\n"},
      {"with arguments", [](auto* i) { Debuglog(i, "100%% of %v", "x"); },
       "blobferry: reqId r 100% of x\n"},
  };
  for (const auto& c : cases) {
    LogFixture fx;
    ErrorLogInfo info;
    info.VerboseFlag = true;
    info.VerboseMode = 2;
    info.ReqIdStr = "r";
    c.log(&info);
    EXPECT_EQ(fx.stderrText(), c.want) << c.name;
  }
}

TEST(ErrorlogFile, CreatedPrivateAndAppended) {
  LogFixture fx;
  ErrorLogInfo info;
  info.LogFileEnabled = true;
  info.VerboseFlag = true;
  // An unclean path reaches the same file.
  info.Logfile = fx.dir().path() + "//sub/.././log.txt";
  Errorlog(&info, "one");
  Debuglog(&info, "two\nlines");

  struct stat st {};
  ASSERT_EQ(stat(fx.logPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::regex twoLines(R"(\S+: \[E\] blobferry: one\n\S+: \[E\] blobferry: two\nlines\n)");
  std::string text = fx.logText();
  EXPECT_TRUE(std::regex_match(text, twoLines)) << text;
  EXPECT_EQ(fx.stderrText(), "");
}

TEST(ErrorlogFile, ExistingContentIsKept) {
  LogFixture fx;
  { std::ofstream(fx.logPath()) << "earlier\n"; }
  ErrorLogInfo info;
  info.LogFileEnabled = true;
  info.Logfile = fx.logPath();
  Errorlog(&info, "later");
  std::string text = fx.logText();
  EXPECT_EQ(text.rfind("earlier\n", 0), 0u) << text;
  EXPECT_NE(text.find(": [E] blobferry: later\n"), std::string::npos) << text;
}

TEST(ErrorlogFile, FailuresAreReportedOnStderr) {
  struct Case {
    const char* name;
    std::string logfile;  // relative names are placed in the fixture's directory
    std::string want;
  };
  LogFixture fx;
  const std::string d = fx.dir().path();
  const Case cases[] = {
      {"open fails", d + "/missing//log",
       "error opening file: open " + d + "/missing/log: no such file or directory\n" +
           "error writing file: invalid argument - " + d + "/missing/log\n" +
           "error closing file: invalid argument\n"},
      {"write fails", "/dev/full",
       "error writing file: write /dev/full: no space left on device - /dev/full\n"},
  };
  for (const auto& c : cases) {
    StderrCapture cap;
    ErrorLogInfo info;
    info.LogFileEnabled = true;
    info.Logfile = c.logfile;
    Errorlog(&info, "x");
    cap.restore();
    EXPECT_EQ(cap.text(), c.want) << c.name;
  }
}

TEST(ErrorlogFile, ConcurrentLinesStayWhole) {
  LogFixture fx;
  ErrorLogInfo info;
  info.LogFileEnabled = true;
  info.VerboseFlag = true;
  info.Logfile = fx.logPath();
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string pad(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Debuglog(&info, "t%v i%v %v", t, i, pad);
    });
  }
  for (auto& th : threads) th.join();

  const std::regex lineForm(R"(\S+: \[E\] blobferry: t(\d+) i(\d+) p{300})");
  std::map<int, int> next;  // per thread, the next line number expected
  std::istringstream in(fx.logText());
  std::string line;
  int total = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, lineForm)) << line;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "thread " << t;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

TEST(ErrorlogTrace, RunsHelperWithExactlyTwoArguments) {
  LogFixture fx;
  ErrorLogInfo info;
  info.VerboseFlag = true;
  info.ReqIdStr = "7";
  Debuglog(&info, "obj %v\nnext \"q\"", "x");
  Errorlog(&info, "second");
  EXPECT_EQ(fx.calls(),
            "2<-T><\"blobferry: reqId 7 obj xnext \"q\"\"\n>|\n"
            "2<-T><\"blobferry: reqId 7 second\"\n>|\n");
  EXPECT_EQ(fx.stderrText(), "");
}

TEST(ErrorlogTrace, HelperFailuresAreReportedOnStderr) {
  struct Case {
    const char* name;
    const char* helper;   // null: no helper at all
    std::string errText;  // with "<dir>" standing for the helper directory
  };
  const Case cases[] = {
      {"exits 3", "#!/bin/sh\nexit 3\n", "exit status 3"},
      {"killed", "#!/bin/sh\nkill -9 $$\n", "signal: killed"},
      {"missing", nullptr, "fork/exec <dir>/nodeforge: no such file or directory"},
  };
  for (const auto& c : cases) {
    LogFixture fx(c.helper);
    ErrorLogInfo info;
    info.VerboseFlag = true;
    info.ReqIdStr = "5";
    Errorlog(&info, "m");
    std::string err = c.errText;
    if (auto p = err.find("<dir>"); p != std::string::npos) err.replace(p, 5, fx.dir().path());
    EXPECT_EQ(fx.stderrText(), "error executing " + fx.dir().path() + "/nodeforge -T: " + err +
                                   " - blobferry: reqId 5 m\n")
        << c.name;
  }
}

}  // namespace
}  // namespace bf
