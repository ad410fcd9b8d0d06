#include "tests/integration/support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

namespace bf::itest {

bool splitUpstream(const std::string& url, HostPort* out, std::string* error) {
  std::string_view u = url;
  if (u.substr(0, 7) == "http://") u.remove_prefix(7);
  u = u.substr(0, u.find('/'));
  const size_t colon = u.rfind(':');
  if (u.empty() || colon == std::string_view::npos) {
    *error = "upstream endpoint without host and port: " + url;
    return false;
  }
  out->host = std::string(u.substr(0, colon));
  out->port = std::string(u.substr(colon + 1));
  return true;
}

std::string listenOnLoopback(UniqueFd* fd, int* port) {
  fd->reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!*fd || ::bind(fd->get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd->get(), 64) != 0 ||
      ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
  }
  *port = ntohs(a.sin_port);
  return "";
}

UniqueFd connectTo(const HostPort& to) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(to.host.c_str(), to.port.c_str(), &hints, &res) != 0) return UniqueFd();
  UniqueFd fd;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    UniqueFd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (s && ::connect(s.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      fd = std::move(s);
      break;
    }
  }
  ::freeaddrinfo(res);
  return fd;
}

std::string Waker::open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe2: ") + std::strerror(errno);
  read_.reset(fds[0]);
  write_.reset(fds[1]);
  return "";
}

void Waker::wake() {
  woken_ = true;
  if (!write_) return;
  char b = 1;
  while (::write(write_.get(), &b, 1) < 0 && errno == EINTR) {
  }
}

bool Waker::waitReady(int fd, short events, int timeoutMs) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (woken_) return false;
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<int>(left.count());
    }
    pollfd p[2] = {{fd, events, 0}, {read_.get(), POLLIN, 0}};
    const int n = ::poll(p, 2, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

}  // namespace bf::itest
