#include "src/util/thread_start.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "src/errors/system_errors.h"

namespace bf {
namespace {

int refusalErrno(const Err& e) {
  auto* se = findAs<SyscallError>(e);
  return se ? se->errnum() : -1;
}

TEST(StartThread, RunsTheFunctionOnBothThreadKinds) {
  std::atomic<int> ran{0};
  std::thread t;
  ASSERT_EQ(startThread(&t, [&] { ++ran; }), nullptr);
  t.join();
  {
    std::jthread j;
    ASSERT_EQ(startThread(&j, [&] { ++ran; }), nullptr);
  }
  EXPECT_EQ(ran, 2);
}

TEST(StartThread, TestLimitRefusesLaterStartsWithoutRunningThem) {
  std::atomic<int> ran{0};
  std::vector<std::thread> started;
  Err refused;
  {
    ThreadStartLimitForTest limit(2);
    for (int i = 0; i < 4 && !refused; ++i) {
      std::thread t;
      refused = startThread(&t, [&] { ++ran; });
      if (refused) {
        EXPECT_FALSE(t.joinable()) << "a refused start must leave the thread object empty";
      } else {
        started.push_back(std::move(t));
      }
    }
  }
  for (auto& t : started) t.join();
  EXPECT_EQ(started.size(), 2u);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(refusalErrno(refused), EAGAIN);
  EXPECT_EQ(errText(refused), "pthread_create: resource temporarily unavailable");

  // The limit ends with its scope.
  std::thread after;
  ASSERT_EQ(startThread(&after, [] {}), nullptr);
  after.join();
}

// A real refusal from the system, not the test limit: in a child that is no longer root (root
// ignores RLIMIT_NPROC) and may own one process, the thread start fails inside std::thread.
// The child reports through its exit status: 0 refused as an error value, 1 the thread started,
// 2 set-up failed. A crash or std::terminate shows as a signal.
TEST(StartThread, SystemRefusalBecomesAnErrorValue) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (getuid() == 0 && setuid(65534) != 0) _exit(2);
    rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(2);
    std::thread t;
    Err e = startThread(&t, [] {});
    if (!e) {
      t.join();
      _exit(1);
    }
    _exit(refusalErrno(e) == EAGAIN ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop privileges or set RLIMIT_NPROC here";
  if (WEXITSTATUS(status) == 1) GTEST_SKIP() << "the system did not enforce RLIMIT_NPROC";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace bf
