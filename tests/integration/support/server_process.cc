#include "tests/integration/support/server_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/integration/support/child_process.h"
#include "tests/integration/support/itest.h"

namespace bf::itest {
namespace {

using Clock = std::chrono::steady_clock;

// The same descriptor under a number above the ones the child's end is given (0-2, 5, 6), so
// that no dup2 in the child overwrites a descriptor that a later one still copies.
UniqueFd aboveTargets(UniqueFd fd) { return UniqueFd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 10)); }

int msLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Server::Server(const ServerOptions& o) {
  UniqueFd inR, inW, outR, outW, keysR, keysW;
  if (!makePipe(&inR, &inW) || !makePipe(&outR, &outW) || !makePipe(&keysR, &keysW)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  inR = aboveTargets(std::move(inR));
  outW = aboveTargets(std::move(outW));
  keysR = aboveTargets(std::move(keysR));
  UniqueFd err;
  if (!o.errPath.empty()) {
    err.reset(
        ::open(o.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    EXPECT_TRUE(err.valid()) << o.errPath << ": " << std::strerror(errno);
    err = aboveTargets(std::move(err));
  }

  ChildSpec spec;
  spec.program = blobferryPath();
  spec.argv = {spec.program, "-daemon"};
  spec.env = childEnvironment(o.env, o.unsetEnv);
  if (o.fdForm) {
    spec.argv.insert(spec.argv.end(), {"5", "6"});
    spec.dups = {{inR.get(), 5}, {outW.get(), 6}, {keysR.get(), 0}};
  } else {
    spec.dups = {{inR.get(), 0}, {outW.get(), 1}};
  }
  if (err.valid()) spec.dups.push_back({err.get(), 2});
  if (const int rc = spawnChild(spec, &pid_); rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << spec.program << ": " << std::strerror(rc);
    return;
  }
  toServer_ = std::move(inW);
  fromServer_ = std::move(outR);
  if (o.fdForm) keysToServer_ = std::move(keysW);
}

Server::~Server() {
  closeInput();
  keysToServer_.reset();
  fromServer_.reset();
  if (pid_ <= 0) return;
  // The end of the request stream ends the server once its requests are answered.
  int status = 0;
  if (!reapBy(pid_, Clock::now() + std::chrono::seconds(5), &status)) killAndReap(pid_);
}

void Server::send(const std::string& text) { writeAll(toServer_.get(), text); }

void Server::sendKeys(const std::string& text) {
  ASSERT_TRUE(keysToServer_.valid()) << "standard input is a pipe of its own only in the fd form";
  writeAll(keysToServer_.get(), text);
  keysToServer_.reset();
}

void Server::closeInput() { toServer_.reset(); }

std::string Server::readAnswer(int timeoutMs) {
  for (;;) {
    const size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (!fill(timeoutMs)) return eof_ ? "<eof>" : "<timeout>";
  }
}

std::string Server::readUntilAnswered(const std::vector<std::string>& ids, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto answered = [&] {
    for (const auto& id : ids) {
      if (!hasAnswerFor(buffered_, id)) return false;
    }
    return true;
  };
  while (!answered() && fill(msLeft(deadline))) {
  }
  std::string all;
  all.swap(buffered_);
  return all;
}

std::string Server::readToEnd(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!eof_ && fill(msLeft(deadline))) {
  }
  std::string all;
  all.swap(buffered_);
  return all;
}

int Server::waitExit(int timeoutMs) {
  if (pid_ <= 0) return -1;
  int status = 0;
  if (!reapBy(pid_, Clock::now() + std::chrono::milliseconds(timeoutMs), &status)) return -1;
  pid_ = -1;
  RunOutput r;
  setExit(status, &r);
  return r.status;
}

void Server::writeAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "write to the server: " << std::strerror(errno);
    off += static_cast<size_t>(n);
  }
}

bool Server::fill(int timeoutMs) {
  if (!fromServer_.valid() || eof_) return false;
  pollfd p{fromServer_.get(), POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::read(fromServer_.get(), buf, sizeof buf);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffered_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string requestLine(const std::string& id, const std::vector<std::string>& words) {
  std::string line = id;
  for (const auto& w : words) line += " " + w;
  return line;
}

bool hasAnswerFor(const std::string& text, const std::string& id) {
  for (size_t p = text.find(id + ":"); p != std::string::npos; p = text.find(id + ":", p + 1)) {
    if ((p == 0 || text[p - 1] == '\n') && text.find('\n', p) != std::string::npos) return true;
  }
  return false;
}

AnswerTally::AnswerTally(const std::string& stream) {
  size_t start = 0;
  while (start < stream.size()) {
    const size_t nl = stream.find('\n', start);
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

bool AnswerTally::isAnswer(const std::string& line) {
  const size_t colon = line.rfind(':');
  if (colon == std::string::npos || colon + 1 == line.size()) return false;
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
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

}  // namespace bf::itest
