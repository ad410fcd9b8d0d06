// Tests of the integration-test support itself: the program runner (output streams, standard
// input larger than a pipe buffer, environment, time limit), temporary directories, bucket
// names, the JSON reader, and what a store test does when the stores are not configured.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/support/itest.h"
#include "tests/integration/support/json_value.h"
#include "tests/support/scoped_env.h"

namespace bf::itest {
namespace {

struct RunCase {
  const char* name;
  std::vector<std::string> argv;  // program, then arguments
  RunOptions opts;
  int status;
  std::string out, err;
  bool timedOut;
};

std::vector<RunCase> runCases() {
  RunOptions withEnv;
  withEnv.env = {{"BF_T_A", "one"}, {"HOME", "/nowhere"}};
  withEnv.unsetEnv = {"BF_T_GONE"};
  RunOptions inRoot;
  inRoot.cwd = "/";
  RunOptions shortLimit;
  shortLimit.timeout = std::chrono::milliseconds(300);
  RunOptions echoIn;
  echoIn.stdinData = "line 1\nline 2";
  return {
      {"streams_and_status",
       {"sh", "-c", "echo out; echo err >&2; exit 7"},
       {},
       7,
       "out\n",
       "err\n",
       false},
      {"stdin", {"cat"}, echoIn, 0, "line 1\nline 2", "", false},
      {"signal", {"sh", "-c", "kill -TERM $$"}, {}, 128 + 15, "", "", false},
      {"environment",
       {"sh", "-c", "echo \"$BF_T_A|$HOME|${BF_T_GONE-unset}\""},
       withEnv,
       0,
       "one|/nowhere|unset\n",
       "",
       false},
      {"working_directory", {"pwd"}, inRoot, 0, "/\n", "", false},
      {"time_limit", {"sleep", "30"}, shortLimit, 128 + 9, "", "", true},
      // The whole process group goes at the time limit, so a grandchild holding the output
      // open does not keep the run waiting.
      {"time_limit_group", {"sh", "-c", "sleep 30 & wait"}, shortLimit, 128 + 9, "", "", true},
  };
}

class RunProgramTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunProgramTest, Runs) {
  const RunCase& c = GetParam();
  // Set here, so that a case can show that the child's environment goes without it.
  testutil::ScopedEnv gone("BF_T_GONE", "present");
  RunOutput r = runProgram(c.argv[0], {c.argv.begin() + 1, c.argv.end()}, c.opts);
  EXPECT_EQ(r.status, c.status) << r.describe();
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.timedOut, c.timedOut);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunProgramTest, ::testing::ValuesIn(runCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunProgram, StdinLargerThanPipeBuffersWhileOutputFlows) {
  // cat writes back while it reads: the runner must read output while it writes input.
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  RunOptions opts;
  opts.stdinData = big;
  RunOutput r = runProgram("cat", {}, opts);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(r.out == big) << "got " << r.out.size() << " bytes back of " << big.size();
}

TEST(RunProgram, ChildLeavingOutputOpenIsNotWaitedForToTheLimit) {
  // The child exits at once but its background job keeps standard output open.
  RunOptions opts;
  opts.timeout = std::chrono::seconds(60);
  RunOutput r = runProgram("sh", {"-c", "sleep 8 & echo done"}, opts);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "done\n");
  EXPECT_FALSE(r.timedOut);
}

TEST(RunProgram, MissingProgramIsReported) {
  RunOutput r = runProgram("/nonexistent/prog", {});
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.err.find("cannot start /nonexistent/prog"), std::string::npos) << r.err;
}

TEST(TempDirTest, RemovedWithUnreadableContent) {
  std::string path;
  {
    TempDir t;
    path = t.path();
    t.write("a/b/c.txt", "x");
    EXPECT_EQ(readFile(t.file("a/b/c.txt")), "x");
    ASSERT_EQ(chmod(t.file("a/b").c_str(), 0), 0);
    ASSERT_EQ(chmod(t.file("a").c_str(), 0500), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(UniqueBucketName, ValidForBothStoresAndDistinct) {
  const std::regex valid("^[a-z0-9]+(-[a-z0-9]+)*$");
  const std::string tags[] = {"simple", "Upper_Case.and spaces", "--",
                              "",       std::string(100, 'q'),   "trailing-"};
  std::vector<std::string> seen;
  for (const std::string& tag : tags) {
    const std::string n = uniqueBucketName(tag);
    EXPECT_TRUE(std::regex_match(n, valid)) << n;
    EXPECT_GE(n.size(), 3u);
    EXPECT_LE(n.size(), 63u) << n;
    for (const auto& s : seen) EXPECT_NE(n, s);
    seen.push_back(n);
  }
}

struct JsonCase {
  const char* text;
  bool ok;
};

TEST(JsonValueTest, AcceptsAndRejects) {
  const JsonCase cases[] = {
      {"{}", true},
      {" [1, -2.5e3, true, false, null, \"s\"] ", true},
      {"{\"a\":{\"b\":[]}}", true},
      {"", false},
      {"{", false},
      {"[1,]", false},
      {"{\"a\" 1}", false},
      {"\"open", false},
      {"01x", false},
      {"tru", false},
      {"{} {}", false},
      {"\"\\q\"", false},
      {"\"a\nb\"", false},
  };
  for (const JsonCase& c : cases) {
    std::string err;
    auto v = JsonValue::parse(c.text, &err);
    EXPECT_EQ(v.has_value(), c.ok) << "input: " << c.text << " error: " << err;
    if (!c.ok) {
      EXPECT_FALSE(err.empty()) << c.text;
    }
  }
}

TEST(JsonValueTest, ReadsValues) {
  auto v = JsonValue::parse(
      R"({"n":12000000,"s":"a\"b\\c\u00e9\ud83d\ude00","m":{"k":"v"},"l":[{"key":"x"}],"z":null})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->str("n"), "12000000");
  EXPECT_EQ(v->get("n")->asNumber(), 12000000);
  EXPECT_EQ(v->str("s"), "a\"b\\c\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v->get("m")->str("k"), "v");
  ASSERT_EQ(v->get("l")->items().size(), 1u);
  EXPECT_EQ(v->get("l")->items()[0].str("key"), "x");
  EXPECT_TRUE(v->get("z")->isNull());
  EXPECT_EQ(v->get("absent"), nullptr);
  EXPECT_EQ(v->str("absent", "fallback"), "fallback");
}

// A store test without the store variables fails, or is skipped when that is asked for. The
// test binary runs one of its own store tests in a child with the variables removed.
TEST(StoreRequirement, FailsOrSkipsWithoutStores) {
  struct Case {
    const char* allow;
    int status;
    const char* marker;
  };
  const Case cases[] = {{"0", 1, "[  FAILED  ]"}, {"1", 0, "[  SKIPPED ]"}};
  for (const Case& c : cases) {
    RunOptions opts;
    opts.unsetEnv = {"BF_S3_ENDPOINT", "BF_AZ_ENDPOINT"};
    opts.env = {{"BF_ALLOW_NO_STORES", c.allow}};
    RunOutput r = runProgram("/proc/self/exe",
                             {"--gtest_filter=Stores/StoreSmokeTest.WrongKeyIsRefused/S3"}, opts);
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_NE(r.out.find(c.marker), std::string::npos) << r.describe();
    EXPECT_NE(r.out.find("missing BF_S3_ENDPOINT"), std::string::npos) << r.describe();
  }
}

}  // namespace
}  // namespace bf::itest
