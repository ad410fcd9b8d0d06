// A running `blobferry -daemon` for the server tests, with pipes to its request and answer
// streams: the one-argument form (standard input and output) or the descriptor form (the
// streams as descriptors 5 and 6, and standard input a pipe of its own for key lines).
//
// Owned by one test thread.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/integration/support/itest.h"

extern char** environ;

namespace bf::itest {

class Server {
 public:
  // extraEnv: NAME=value entries added to the environment.
  explicit Server(std::vector<std::string> extraEnv = {}, bool fdForm = false) {
    int in[2], out[2], keys[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(keys, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::vector<std::string> args = {blobferryPath(), "-daemon"};
    if (fdForm) {
      posix_spawn_file_actions_adddup2(&fa, in[0], 5);
      posix_spawn_file_actions_adddup2(&fa, out[1], 6);
      posix_spawn_file_actions_adddup2(&fa, keys[0], 0);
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
    ::close(keys[0]);
    toServer_ = in[1];
    fromServer_ = out[0];
    if (fdForm) {
      keysToServer_ = keys[1];
    } else {
      ::close(keys[1]);
    }
  }

  ~Server() {
    closeInput();
    if (keysToServer_ >= 0) ::close(keysToServer_);
    if (fromServer_ >= 0) ::close(fromServer_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void send(const std::string& text) { writeAll(toServer_, text); }

  // Writes to the server's standard input (descriptor form only) and closes it.
  void sendKeys(const std::string& text) {
    ASSERT_GE(keysToServer_, 0) << "standard input is a pipe of its own only in the fd form";
    writeAll(keysToServer_, text);
    ::close(keysToServer_);
    keysToServer_ = -1;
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
      if (!fill(timeoutMs)) return eof_ ? "<eof>" : "<timeout>";
    }
  }

  // Everything the answer stream carries until the server closes it (or the time runs out).
  std::string readToEnd(int timeoutMs = 120000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) break;
    }
    std::string all;
    all.swap(buffered_);
    return all;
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
  static void writeAll(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }

  // Reads what is there within the time; false on time-out or end of stream.
  bool fill(int timeoutMs) {
    pollfd p{fromServer_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fromServer_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int toServer_ = -1;
  int keysToServer_ = -1;
  int fromServer_ = -1;
  bool eof_ = false;
  std::string buffered_;
};

// Answer lines ("<id>:<status>") counted by line; lines that are not answers are kept apart.
struct AnswerTally {
  std::map<std::string, int> count;     // whole answer line -> how often it came
  std::vector<std::string> notAnswers;  // lines of another form
  size_t lines = 0;

  explicit AnswerTally(const std::string& stream) {
    size_t start = 0;
    while (start < stream.size()) {
      size_t nl = stream.find('\n', start);
      if (nl == std::string::npos) {
        notAnswers.push_back("(unterminated) " + stream.substr(start));
        break;
      }
      std::string line = stream.substr(start, nl - start);
      start = nl + 1;
      ++lines;
      if (isAnswer(line)) {
        ++count[line];
      } else {
        notAnswers.push_back(line);
      }
    }
  }

  // "<id>:<status>" with an identifier free of control bytes and colons, a decimal status.
  static bool isAnswer(const std::string& line) {
    size_t colon = line.rfind(':');
    if (colon == std::string::npos || colon + 1 == line.size()) return false;
    for (size_t i = 0; i < colon; ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      if (c < 0x20 || c == 0x7f || c == ':') return false;
    }
    size_t i = colon + 1;
    if (line[i] == '-') ++i;
    if (i == line.size()) return false;
    for (; i < line.size(); ++i) {
      if (line[i] < '0' || line[i] > '9') return false;
    }
    return true;
  }
};

}  // namespace bf::itest
