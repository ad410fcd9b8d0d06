// -rh-timeout: a store that accepts connections but never answers fails the request with an
// error line instead of hanging.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/integration/support/itest.h"

namespace bf::itest {
namespace {

// Accepts connections on a loopback port and never writes a byte.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) held_.push_back(c);
        }
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // touched only by the accepting thread until it is joined
  std::thread thread_;
};

TEST(HeaderTimeout, SilentStoreFailsTheRequest) {
  SilentServer server;
  std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port());
  RunOptions opts;
  opts.timeout = std::chrono::seconds(90);
  RunOutput r = runBlobferry({"-v", "-vm", "1", "-rh-timeout", "1", "-e", endpoint, "-b", "bkt",
                              "-a", "ak", "-s", "sk", "blookup"},
                             opts);
  EXPECT_FALSE(r.timedOut) << r.describe();
  EXPECT_EQ(r.status, 235) << r.describe();
  EXPECT_NE(r.err.find("NON_BREV_ERROR 235: \"Unable to lookup bucket bkt\""), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace bf::itest
