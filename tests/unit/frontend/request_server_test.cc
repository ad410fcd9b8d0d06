// The request server's read loop with a stand-in runner: every request answered once at the end
// of the stream (also when the system refuses request threads), "quit" without waiting.
#include "src/frontend/request_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "src/util/thread_start.h"

namespace bf {
namespace {

// A pipe whose ends are closed when the test ends.
struct TestPipe {
  int r = -1, w = -1;
  TestPipe() { EXPECT_EQ(pipe2(&r, O_CLOEXEC), 0); }
  ~TestPipe() {
    closeWrite();
    if (r >= 0) ::close(r);
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  void write(const std::string& s) { ASSERT_EQ(::write(w, s.data(), s.size()), ssize_t(s.size())); }
  // What is in the pipe now, without waiting for more.
  std::string drain() {
    std::string all;
    char buf[4096];
    pollfd p{r, POLLIN, 0};
    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      ssize_t n = ::read(r, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }
};

std::map<std::string, int> countLines(const std::string& text) {
  std::map<std::string, int> n;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    ++n[text.substr(start, nl - start)];
  }
  if (start < text.size()) ++n["(unterminated) " + text.substr(start)];
  return n;
}

TEST(ServeRequests, EndOfInputAnswersEveryRequestOnce) {
  // The thread starts the system grants (-1: no limit); refused ones run in the reading thread.
  for (int allowed : {-1, 0, 3}) {
    SCOPED_TRACE("thread starts allowed: " + std::to_string(allowed));
    std::unique_ptr<ThreadStartLimitForTest> limit;
    if (allowed >= 0) limit = std::make_unique<ThreadStartLimitForTest>(allowed);

    const int n = 60;
    TestPipe requests, answers;
    for (int i = 0; i < n; ++i) requests.write("r" + std::to_string(i) + " op\n");
    requests.write("bad%0Aid op\n");
    requests.closeWrite();

    std::atomic<int> runs{0};
    RequestRunner run = [&](const std::string& id, const std::vector<std::string>& args,
                            FileSlot*) {
      ++runs;
      EXPECT_EQ(args, std::vector<std::string>{"op"});
      // Still running when the stream has ended.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return std::stoi(id.substr(1)) % 7;
    };
    auto writer = std::make_shared<AnswerWriter>(answers.w);
    EXPECT_EQ(serveRequests(requests.r, writer, run), ServerEnd::kEndOfInput);

    // Every answer is there when the loop returns.
    std::map<std::string, int> got = countLines(answers.drain());
    std::map<std::string, int> want;
    for (int i = 0; i < n; ++i) want["r" + std::to_string(i) + ":" + std::to_string(i % 7)] = 1;
    want[":22"] = 1;
    EXPECT_EQ(got, want);
    EXPECT_EQ(runs.load(), n);
  }
}

TEST(ServeRequests, QuitReturnsWithoutWaitingAndRunsNothingAfterIt) {
  TestPipe requests, answers;
  requests.write("a op\nquit\nb op\n");
  requests.closeWrite();

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  RequestRunner run = [&runs, released](const std::string&, const std::vector<std::string>&,
                                        FileSlot*) {
    ++runs;
    // Bounded, so that a loop that waits for it fails instead of hanging; longer than the wait
    // for its answer below, so that it never ends on its own before the checks.
    released.wait_for(std::chrono::minutes(2));
    return 0;
  };
  auto writer = std::make_shared<AnswerWriter>(answers.w);
  EXPECT_EQ(serveRequests(requests.r, writer, run), ServerEnd::kQuit);
  EXPECT_EQ(answers.drain(), "");  // "a" is still running

  // The abandoned request finishes on its own thread; its answer still reaches the stream.
  release.set_value();
  pollfd p{answers.r, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1);
  EXPECT_EQ(answers.drain(), "a:0\n");
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace bf
