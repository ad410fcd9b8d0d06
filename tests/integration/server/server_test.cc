// The built program as a request server: answers in completion order, "quit", end of input,
// long lines, malformed lines, identifiers that could forge answers, -interactive, and thread
// starts that the system refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/integration/support/itest.h"
#include "tests/integration/support/server_process.h"

namespace bf::itest {
namespace {

TEST(Server, AnswersInCompletionOrder) {
  // A trace helper that takes two seconds per line makes the verbose request slow.
  TempDir dir;
  std::string helper = dir.write("helpers/nodeforge", "#!/bin/sh\nsleep 2\n");
  ASSERT_EQ(chmod(helper.c_str(), 0755), 0);
  Server server({.env = {{"BLOBFERRY_HELPER_DIR", dir.file("helpers")}}});
  server.send("slow -v version\nfast version\n");
  EXPECT_EQ(server.readAnswer(), "fast:0");
  EXPECT_EQ(server.readAnswer(), "slow:0");
  server.send("quit\n");
  EXPECT_EQ(server.waitExit(), 0);
}

TEST(Server, AnswersFailuresAndMalformedLinesAndKeepsServing) {
  Server server;
  server.send("a1 frobnicate\n");
  EXPECT_EQ(server.readAnswer(), "a1:156");
  server.send("lonely\n");
  EXPECT_EQ(server.readAnswer(), ":22");
  server.send("\n");
  EXPECT_EQ(server.readAnswer(), ":22");
  server.send("m1 -p -4! abc help\n");
  EXPECT_EQ(server.readAnswer(), "m1:22");
  server.send("m2 -p 99! abc\n");
  EXPECT_EQ(server.readAnswer(), "m2:22");
  server.send("' help\n");
  EXPECT_EQ(server.readAnswer(), ":22");
  server.send("a2 version\n");
  EXPECT_EQ(server.readAnswer(), "a2:0");
  server.send("quit -b x help\n");  // an identifier "quit" is an ordinary request
  EXPECT_EQ(server.readAnswer(), "quit:0");
  server.send(" \t quit \r\n");
  EXPECT_EQ(server.waitExit(), 0);
}

TEST(Server, ReadsLinesLongerThanItsBuffer) {
  Server server;
  // A 10000-byte object name in a counted value: the request is parsed whole and reaches the
  // option checks (download needs -e and -b, so it ends with 156 rather than 22).
  std::string name(10000, 'n');
  server.send("long -p 2! /x -o " + std::to_string(name.size()) + "! " + name + " download\n");
  EXPECT_EQ(server.readAnswer(), "long:156");
  server.send("quit\n");
  EXPECT_EQ(server.waitExit(), 0);
}

// A helper directory whose nodeforge takes `seconds` per run, so that a request with -v (one
// trace line through the helper per log line) is slow.
std::string slowHelperDir(const TempDir& dir, int seconds) {
  std::string helper =
      dir.write("helpers/nodeforge", "#!/bin/sh\nexec sleep " + std::to_string(seconds) + "\n");
  EXPECT_EQ(chmod(helper.c_str(), 0755), 0);
  return dir.file("helpers");
}

TEST(Server, EndOfRequestStreamEndsTheServer) {
  Server server;
  server.send("e1 version\n");
  EXPECT_EQ(server.readAnswer(), "e1:0");
  server.closeInput();
  EXPECT_EQ(server.waitExit(), 0);
}

TEST(Server, EndOfRequestStreamAnswersRunningRequestsFirst) {
  TempDir dir;
  Server server({.env = {{"BLOBFERRY_HELPER_DIR", slowHelperDir(dir, 1)}}});
  // The stream ends while the slow requests still run: each is answered before the exit.
  server.send("s1 -v version\ns2 -v version\nf1 version\n");
  server.closeInput();
  AnswerTally t(server.readToEnd());
  EXPECT_EQ(t.count["s1:0"], 1);
  EXPECT_EQ(t.count["s2:0"], 1);
  EXPECT_EQ(t.count["f1:0"], 1);
  EXPECT_EQ(t.lines, 3u);
  EXPECT_EQ(server.waitExit(), 0);
}

TEST(Server, QuitAbandonsRunningRequests) {
  TempDir dir;
  Server server({.env = {{"BLOBFERRY_HELPER_DIR", slowHelperDir(dir, 20)}}});
  server.send("s1 -v version\nquit\n");
  // The server ends at once (well before the helper's twenty seconds), without an answer.
  EXPECT_EQ(server.waitExit(10000), 0);
  EXPECT_EQ(server.readToEnd(5000), "");
}

TEST(Server, IdentifierWithControlBytesIsAnsweredWithoutIt) {
  // A decoded line break (or another control byte) in the identifier would write an answer line
  // of another request: such lines get the answer ":22" and are not run.
  const std::vector<std::string> lines = {
      "1%0A99 version",    // line feed
      "2%0D99:0 version",  // carriage return
      "3%0999 version",    // tab
      "%0A99 version",     // the identifier starts with it
      "4%7F version",      // delete
      "5%0A99 -p -3! x",   // a malformed line too
      "6%0A99",            // one word
  };
  Server server;
  for (const auto& l : lines) server.send(l + "\n");
  server.send("ok version\n");
  server.closeInput();
  AnswerTally t(server.readToEnd());
  EXPECT_EQ(t.count[":22"], static_cast<int>(lines.size()));
  EXPECT_EQ(t.count["ok:0"], 1);
  EXPECT_EQ(t.lines, lines.size() + 1);
  EXPECT_TRUE(t.notAnswers.empty()) << t.notAnswers.front();
  EXPECT_EQ(server.waitExit(), 0);
}

TEST(Server, InteractiveIsRefusedWhenRequestsComeFromStandardInput) {
  // The key lines would be read from the request stream: the request is refused, and the lines
  // after it stay requests (each key line is a one-word line, answered ":22").
  RunOptions o;
  o.stdinData =
      "i1 -v -vm 1 -interactive -e http://127.0.0.1:9 -b bkt -o o -p /tmp/x head\n"
      "AK\nSK\nv1 version\n";
  RunOutput r = runBlobferry({"-daemon"}, o);
  ASSERT_EQ(r.status, 0) << r.describe();
  AnswerTally t(r.out);
  EXPECT_EQ(t.count["i1:156"], 1) << r.out;
  EXPECT_EQ(t.count["v1:0"], 1) << r.out;
  EXPECT_EQ(t.count[":22"], 2) << r.out;
  EXPECT_NE(r.err.find("-interactive is not supported when requests are read from standard "
                       "input!"),
            std::string::npos)
      << r.err;
}

TEST(Server, RefusedThreadStartsServeRequestsInTheReadingThread) {
  // Root is not bound by RLIMIT_NPROC: the server runs as "nobody" under a process limit, so
  // that the system refuses request threads (all of them with a limit of 1).
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                             "--clear-groups", blobferryPath()};
  for (int limit : {1, 3}) {
    SCOPED_TRACE("process limit " + std::to_string(limit));
    std::vector<std::string> args = {"--nproc=" + std::to_string(limit)};
    args.insert(args.end(), asNobody.begin(), asNobody.end());
    args.push_back("-daemon");
    // An empty request stream: the server can be started that way at all.
    RunOutput probe = runProgram("prlimit", args);
    if (probe.status != 0) GTEST_SKIP() << "cannot run as nobody: " << probe.describe();

    const int n = 300;
    RunOptions o;
    for (int i = 0; i < n; ++i) o.stdinData += "v" + std::to_string(i) + " version\n";
    RunOutput r = runProgram("prlimit", args, o);
    ASSERT_EQ(r.status, 0) << r.describe();
    AnswerTally t(r.out);
    EXPECT_EQ(t.lines, static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(t.count["v" + std::to_string(i) + ":0"], 1) << "request v" << i;
    }
    if (limit == 1) {
      EXPECT_NE(r.err.find("Unable to start a request thread: pthread_create: "), std::string::npos)
          << r.err.substr(0, 2000);
    }
  }
}

TEST(Server, DescriptorForm) {
  Server server({.fdForm = true});
  server.send("d1 version\n");
  EXPECT_EQ(server.readAnswer(), "d1:0");
  server.send("quit\n");
  EXPECT_EQ(server.waitExit(), 0);
}

}  // namespace
}  // namespace bf::itest
