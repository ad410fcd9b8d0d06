// With the bucket in the host name (-vhb), a bucket value that carries a host, a port, user
// information or a path must never send a request anywhere: the request is refused with 156.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/integration/support/itest.h"

namespace bf::itest {
namespace {

// A listening socket on a free loopback port that only counts the connections made to it.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
          ::listen(fd_, 64) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
  }
  ~CountingListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  bool ok() const { return ok_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections completed so far (the kernel completes them without accept).
  int takeConnections() {
    int n = 0;
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return n;
      ::close(c);
      ++n;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

TEST(BucketHost, VirtualHostedBucketCannotChooseTheHost) {
  CountingListener endpoint, other;
  ASSERT_TRUE(endpoint.ok() && other.ok()) << "no loopback listener: " << errno;
  const std::string elsewhere = other.hostPort();
  const std::string buckets[] = {
      "bkt:1234", elsewhere + "/x", elsewhere + "#", elsewhere + "?",   "u@" + elsewhere,
      "Bkt",      "bkt_1",          "a..b",          elsewhere + "\\x", "bkt/x",
  };
  for (const auto& b : buckets) {
    SCOPED_TRACE(b);
    RunOutput r = runBlobferry({"-v", "-vm", "1", "-vhb", "-e", "http://" + endpoint.hostPort(),
                                "-a", "ak", "-s", "sk", "-b", b, "blookup"});
    EXPECT_EQ(r.status, 156) << r.describe();
    EXPECT_NE(r.err.find("is not valid for S3 with the bucket in the host name"), std::string::npos)
        << r.err;
    EXPECT_EQ(other.takeConnections(), 0) << "the request went to another host";
    EXPECT_EQ(endpoint.takeConnections(), 0) << "a request was sent";
  }
}

}  // namespace
}  // namespace bf::itest
