#include "src/platform/proc/run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/errors/system_errors.h"
#include "src/util/unique_fd.h"
#include "tests/support/test_support.h"

namespace bf {
namespace {

using testutil::ScopedEnv;
using testutil::StderrCapture;
using testutil::TempDir;

RunRequest sh(const std::string& script, std::vector<std::string> extra = {}) {
  RunRequest r;
  r.path = "/bin/sh";
  r.args = {"-c", script, "sh"};
  for (auto& a : extra) r.args.push_back(std::move(a));
  return r;
}

const HelperRunError* runError(const Err& e) {
  return dynamic_cast<const HelperRunError*>(e.get());
}

TEST(RunCommand, Outcomes) {
  TempDir dir;
  std::string notExec = dir.file("plain");
  { std::ofstream(notExec) << "#!/bin/sh\n"; }  // mode 0644: not executable

  struct Case {
    const char* name;
    RunRequest req;
    bool ok;
    HelperRunError::Kind kind;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", sh("exit 0"), true, {}, 0, ""},
      {"exit 7", sh("exit 7"), false, HelperRunError::Kind::kExited, 7, "exit status 7"},
      {"exit 200", sh("exit 200"), false, HelperRunError::Kind::kExited, 200, "exit status 200"},
      {"killed", sh("kill -9 $$"), false, HelperRunError::Kind::kSignaled, -1, "signal: killed"},
      {"terminated", sh("kill -TERM $$"), false, HelperRunError::Kind::kSignaled, -1,
       "signal: terminated"},
      {"missing program", RunRequest{"/nonexistent/bf-helper", {}, "", false}, false,
       HelperRunError::Kind::kStartFailed, -1,
       "fork/exec /nonexistent/bf-helper: no such file or directory"},
      {"not executable", RunRequest{notExec, {}, "", false}, false,
       HelperRunError::Kind::kStartFailed, -1, "fork/exec " + notExec + ": permission denied"},
  };
  for (const auto& c : cases) {
    Err e = runCommand(c.req);
    if (c.ok) {
      EXPECT_EQ(e, nullptr) << c.name;
      continue;
    }
    const HelperRunError* he = runError(e);
    ASSERT_NE(he, nullptr) << c.name;
    EXPECT_EQ(he->kind(), c.kind) << c.name;
    EXPECT_EQ(he->exitStatus(), c.status) << c.name;
    EXPECT_EQ(he->text(), c.text) << c.name;
    EXPECT_EQ(he->path(), c.req.path) << c.name;
  }
}

TEST(RunCommand, ArgumentsTravelAsIsWithoutShell) {
  RunRequest r =
      sh("for a; do printf '[%s]\\n' \"$a\"; done", {"a b", "$HOME", "\"q\"\n", "", "*", "-T"});
  r.captureStdout = true;
  RunResult res;
  ASSERT_EQ(runCommand(r, &res), nullptr);
  EXPECT_EQ(res.out, "[a b]\n[$HOME]\n[\"q\"\n]\n[]\n[*]\n[-T]\n");
}

TEST(RunCommand, EnvironmentIsPassedOn) {
  ScopedEnv env("BF_RUN_TEST_VAR", "xyz");
  RunRequest r = sh("printf %s \"$BF_RUN_TEST_VAR\"");
  r.captureStdout = true;
  RunResult res;
  ASSERT_EQ(runCommand(r, &res), nullptr);
  EXPECT_EQ(res.out, "xyz");
}

TEST(RunCommand, StdinAndStdoutTogetherDoNotDeadlock) {
  // Far more than a pipe buffer in both directions at once.
  std::string data;
  for (int i = 0; data.size() < 4 * 1024 * 1024; ++i) data += "line " + std::to_string(i) + "\n";
  RunRequest r{"/bin/cat", {}, data, true};
  RunResult res;
  ASSERT_EQ(runCommand(r, &res), nullptr);
  EXPECT_EQ(res.out, data);
}

TEST(RunCommand, ChildThatIgnoresItsInput) {
  // SIGPIPE is not ignored in this test binary: a write to the gone child must not kill us,
  // and no SIGPIPE may stay pending for this thread.
  std::string data(8 * 1024 * 1024, 'x');
  RunRequest r = sh("exit 3");
  r.stdinData = data;
  Err e = runCommand(r);
  ASSERT_NE(runError(e), nullptr);
  EXPECT_EQ(runError(e)->exitStatus(), 3);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(RunCommand, NoInputMeansEmptyStdin) {
  RunRequest r{"/bin/cat", {}, "", true};
  RunResult res;
  ASSERT_EQ(runCommand(r, &res), nullptr);  // cat sees end of input at once
  EXPECT_EQ(res.out, "");
}

TEST(RunCommand, LongLineEndsReadingButChildStillWaited) {
  const size_t max = kMaxOutputLine;
  struct Case {
    const char* name;
    size_t len;    // length of the second line
    bool newline;  // whether it ends in a line break
    bool kept;     // whether it and the line after it are kept
  };
  const Case cases[] = {
      {"exactly the limit", max, true, true},
      {"one byte over", max + 1, true, false},
      {"far over, no line break at all", 3 * max, false, false},
  };
  for (const auto& c : cases) {
    std::string script = "echo first; head -c " + std::to_string(c.len) +
                         " /dev/zero | tr '\\000' a; " + (c.newline ? "echo; echo after; " : "") +
                         "exit 5";
    RunRequest r = sh(script);
    r.captureStdout = true;
    RunResult res;
    Err e = runCommand(r, &res);
    // The child ran to its end (not killed by a closed pipe).
    ASSERT_NE(runError(e), nullptr) << c.name;
    EXPECT_EQ(runError(e)->exitStatus(), 5) << c.name;
    if (c.kept) {
      EXPECT_EQ(res.out, "first\n" + std::string(c.len, 'a') + "\nafter\n") << c.name;
    } else {
      EXPECT_EQ(res.out, "first\n") << c.name;
    }
  }
}

TEST(RunCommand, StderrAndUncapturedStdoutAreDiscarded) {
  StderrCapture cap;
  RunResult res;
  res.out = "stale";
  ASSERT_EQ(runCommand(sh("echo to-out; echo to-err >&2"), &res), nullptr);
  cap.restore();
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(res.out, "");
}

// Descriptors of this process that a child inherits legitimately: open without close-on-exec
// (those of the test runner's own parent, if any).
std::set<std::string> inheritableFds() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::string name = e.path().filename().string();
    int fd = std::stoi(name);
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) out.insert(name);
  }
  return out;
}

TEST(RunCommand, ChildInheritsOnlyStandardDescriptors) {
  // Open descriptors of our own, and run with both pipes, to catch any that leaks.
  TempDir dir;
  UniqueFd own(open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(own.valid());
  std::set<std::string> allowed = inheritableFds();
  allowed.insert({"0", "1", "2"});
  RunRequest r{"/bin/ls", {"/proc/self/fd"}, "ignored input", true};
  RunResult res;
  ASSERT_EQ(runCommand(r, &res), nullptr);
  own.reset();
  std::vector<std::string> extra;
  std::istringstream in(res.out);
  for (std::string fd; std::getline(in, fd);) {
    if (!allowed.contains(fd)) extra.push_back(fd);
  }
  // ls itself holds exactly one more descriptor: the directory it lists.
  EXPECT_EQ(extra.size(), 1u) << res.out;
}

TEST(RunCommand, ChildStartsWithDefaultSigpipe) {
  struct sigaction old {};
  sigaction(SIGPIPE, nullptr, &old);
  ignoreSigpipe();
  Err e = runCommand(sh("kill -PIPE $$; exit 0"));
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_NE(runError(e), nullptr);
  EXPECT_EQ(runError(e)->kind(), HelperRunError::Kind::kSignaled);
}

void noteSignal(int) {}

// The child starts with the signal state of a fresh program whatever this thread has: a
// handler of ours is not run in the child (it would run our code there), a signal blocked here
// is not blocked there, and an ignored one other than SIGPIPE stays ignored, as exec keeps it.
TEST(RunCommand, ChildSignalStateIsAFreshProgramsState) {
  struct Case {
    const char* name;
    int sig;
    bool handle, block, ignore;
    bool killed;  // the child's kill of itself ends it
  } const cases[] = {
      {"handler here: default there", SIGUSR1, true, false, false, true},
      {"blocked here: not blocked there", SIGUSR2, false, true, false, true},
      {"handled and blocked here", SIGUSR1, true, true, false, true},
      {"ignored here: ignored there", SIGUSR2, false, false, true, false},
  };
  for (const auto& c : cases) {
    struct sigaction old {};
    sigaction(c.sig, nullptr, &old);
    struct sigaction sa {};
    sa.sa_handler = c.ignore ? SIG_IGN : c.handle ? noteSignal : SIG_DFL;
    sigaction(c.sig, &sa, nullptr);
    sigset_t set, oldMask;
    sigemptyset(&set);
    sigaddset(&set, c.sig);
    pthread_sigmask(c.block ? SIG_BLOCK : SIG_UNBLOCK, &set, &oldMask);

    Err e = runCommand(sh("kill -" + std::to_string(c.sig) + " $$; exit 4"));

    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(c.sig, &old, nullptr);
    ASSERT_NE(runError(e), nullptr) << c.name;
    EXPECT_EQ(runError(e)->kind(),
              c.killed ? HelperRunError::Kind::kSignaled : HelperRunError::Kind::kExited)
        << c.name << ": " << e->text();
  }
}

TEST(RunCommand, ConcurrentRunsKeepTheirOwnData) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 10;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRuns; ++i) {
        std::string data;
        for (int k = 0; k < 2000 + 500 * t; ++k)
          data += std::to_string(t) + ":" + std::to_string(k) + "\n";
        RunRequest r{"/bin/cat", {}, data, true};
        RunResult res;
        Err e = runCommand(r, &res);
        if (e || res.out != data) failures[t] = "run " + std::to_string(i) + ": " + errText(e);
        if (runCommand(sh("exit " + std::to_string(t + 1)))->text() !=
            "exit status " + std::to_string(t + 1)) {
          failures[t] = "wrong status";
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST(HelperPath, FollowsEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"default", std::nullopt, "/usr/hvd/krov/bin/nodeforge"},
      {"empty means default", "", "/usr/hvd/krov/bin/nodeforge"},
      {"override", "/opt/h", "/opt/h/nodeforge"},
      {"override with slash", "/opt/h/", "/opt/h/nodeforge"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("BLOBFERRY_HELPER_DIR", c.env);
    EXPECT_EQ(helperPath("nodeforge"), c.want) << c.name;
  }
}

}  // namespace
}  // namespace bf
