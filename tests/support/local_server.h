// A tiny HTTP/1.1 server on 127.0.0.1 for transport tests: each connection is served on its own
// thread, requests are answered by a handler (keep-alive), or never answered in silent mode.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace bf::testing {

struct SeenRequest {
  std::string head;  // request line and headers
  std::string body;
};

// The request line ("GET /b/k HTTP/1.1").
inline std::string requestLine(const SeenRequest& r) {
  return r.head.substr(0, r.head.find("\r\n"));
}

// The value of the first header of that name (any case), blanks before it skipped; empty when
// there is none.
inline std::string headerOf(const SeenRequest& r, const std::string& name) {
  std::string lower = r.head, n = name;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (char& c : n) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t p = lower.find("\r\n" + n + ":");
  if (p == std::string::npos) return "";
  size_t v = p + 3 + n.size();
  while (v < r.head.size() && r.head[v] == ' ') ++v;
  return r.head.substr(v, r.head.find("\r\n", v) - v);
}

class LocalServer {
 public:
  using Handler = std::function<std::string(const SeenRequest&)>;

  // handler null: accept connections and never answer.
  explicit LocalServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LocalServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    // A worker takes mu_ to record a request: join without it. With the acceptor gone the
    // lists no longer change.
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int accepted() const { return accepted_; }
  // Connections the client closed (the server read the end of the stream).
  int closedByClient() const { return closedByClient_; }
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      std::lock_guard<std::mutex> g(mu_);
      conns_.push_back(c);
      try {
        workers_.emplace_back([this, c] { serve(c); });
      } catch (const std::system_error&) {
        ::shutdown(c, SHUT_RDWR);  // no thread for it: the client sees the connection end
      }
    }
  }

  void serve(int c) {
    std::string buf;
    // A read that returns 0 outside shutdown is the client closing the connection.
    auto ended = [this](ssize_t n) {
      if (n == 0 && !stop_) ++closedByClient_;
    };
    char tmp[65536];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) return ended(n);
        buf.append(tmp, static_cast<size_t>(n));
      }
      SeenRequest r;
      r.head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      size_t clen = 0;
      std::string lower = r.head;
      for (char& ch : lower) ch = static_cast<char>(tolower(ch));
      size_t p = lower.find("content-length:");
      if (p != std::string::npos) clen = std::stoul(lower.substr(p + 15));
      if (lower.find("expect: 100-continue") != std::string::npos && handler_) {
        std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        if (::write(c, cont.data(), cont.size()) < 0) return;
      }
      while (buf.size() < clen) {
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      r.body = buf.substr(0, clen);
      buf.erase(0, clen);
      {
        std::lock_guard<std::mutex> g(mu_);
        seen_.push_back(r);
      }
      if (!handler_) continue;  // silent: never answer
      std::string out = handler_(r);
      if (out.empty()) {  // close without answer
        ::shutdown(c, SHUT_RDWR);
        return;
      }
      size_t off = 0;
      while (off < out.size()) {
        ssize_t w = ::write(c, out.data() + off, out.size() - off);
        if (w <= 0) return;
        off += static_cast<size_t>(w);
      }
      if (out.find("Connection: close") != std::string::npos) {
        ::shutdown(c, SHUT_RDWR);
        return;
      }
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closedByClient_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> seen_;
};

inline std::string httpAnswer(int status, const std::string& body,
                              const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" +
         body;
}

}  // namespace bf::testing
