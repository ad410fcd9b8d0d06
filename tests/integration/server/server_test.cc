// The built program as a request server: answers in completion order, "quit", end of input,
// long lines and malformed lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/integration/support/itest.h"

extern char** environ;

namespace bf::itest {
namespace {

// A running `blobferry -daemon` with pipes to its request and answer streams.
class Server {
 public:
  // extraEnv: NAME=value entries added to the environment.
  explicit Server(std::vector<std::string> extraEnv = {}, bool fdForm = false) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::vector<std::string> args = {blobferryPath(), "-daemon"};
    if (fdForm) {
      // The request and answer streams arrive as descriptors 5 and 6.
      posix_spawn_file_actions_adddup2(&fa, in[0], 5);
      posix_spawn_file_actions_adddup2(&fa, out[1], 6);
      args.push_back("5");
      args.push_back("6");
    } else {
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toServer_ = in[1];
    fromServer_ = out[0];
  }

  ~Server() {
    closeInput();
    if (fromServer_ >= 0) ::close(fromServer_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void send(const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(toServer_, text.data() + off, text.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }

  void closeInput() {
    if (toServer_ >= 0) ::close(toServer_);
    toServer_ = -1;
  }

  // The next answer line (without its line feed), or "<timeout>" / "<eof>".
  std::string readAnswer(int timeoutMs = 30000) {
    for (;;) {
      size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fromServer_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return "<timeout>";
      char buf[4096];
      ssize_t n = ::read(fromServer_, buf, sizeof buf);
      if (n <= 0) return "<eof>";
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }

  // Waits for the server to exit; returns its exit status, or -1 when it does not end in time.
  int waitExit(int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      usleep(20000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int toServer_ = -1;
  int fromServer_ = -1;
  std::string buffered_;
};

TEST(Server, AnswersInCompletionOrder) {
  // A trace helper that takes two seconds per line makes the verbose request slow.
  TempDir dir;
  std::string helper = dir.write("helpers/nodeforge", "#!/bin/sh\nsleep 2\n");
  ASSERT_EQ(chmod(helper.c_str(), 0755), 0);
  Server server({"BLOBFERRY_HELPER_DIR=" + dir.file("helpers")});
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

TEST(Server, EndOfRequestStreamEndsTheServer) {
  Server server;
  server.send("e1 version\n");
  EXPECT_EQ(server.readAnswer(), "e1:0");
  server.closeInput();
  EXPECT_EQ(server.waitExit(), 0);
}

TEST(Server, DescriptorForm) {
  Server server({}, /*fdForm=*/true);
  server.send("d1 version\n");
  EXPECT_EQ(server.readAnswer(), "d1:0");
  server.send("quit\n");
  EXPECT_EQ(server.waitExit(), 0);
}

}  // namespace
}  // namespace bf::itest
