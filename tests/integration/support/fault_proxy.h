// A fault-injecting HTTP/1.1 reverse proxy for store tests. It listens on a free 127.0.0.1 port
// inside the test process and forwards every request, byte for byte (the Host header included,
// which the SigV4 signature covers), to one upstream store, opening a fresh upstream connection
// for each request. Rules chosen by the test replace the answer to particular requests with a
// fault: a body cut short, a 503 SlowDown answer, a stall, or a callback (for example one that
// replaces the object) run at a fixed point of the exchange. It counts connections and requests
// so that tests can assert that retries happened.
//
// Threads: one accepting thread and one thread per accepted connection, all joined by the
// destructor, which first wakes every wait (stalls included). Callbacks run on connection
// threads and must not destroy the proxy. All public members are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/util/unique_fd.h"

namespace bf::itest {

// What the proxy does with one request.
struct Fault {
  enum class Kind {
    kForward,            // forward and relay the answer whole
    kCutBody,            // relay the head and cutShare of the body's bytes, then close
    kSlowDown,           // answer 503 with an S3 SlowDown error body; the store sees nothing
    kStallSilent,        // send nothing for `stall`, then close; the store sees nothing
    kStallAfterHeaders,  // forward, relay the answer's head, send nothing for `stall`, close
  };
  Kind kind = Kind::kForward;
  double cutShare = 0;  // kCutBody: 0 sends no body byte, 0.5 half of them, ...
  std::chrono::milliseconds stall{0};
  // Run before the request goes upstream (for kForward, kCutBody, kStallAfterHeaders).
  std::function<void()> beforeForward;
  // kForward: run when everything but the body's last byte has reached the client (before the
  // head when the body is empty).
  std::function<void()> beforeLastByte;
};

// Which requests get a fault. Every rule counts the requests that match its filter, whether or
// not it applies to them; a rule applies to the matching requests number nth to
// nth + times - 1 (1-based). When several rules apply to one request, the first one added wins.
struct FaultRule {
  static constexpr int kAlways = 1 << 30;
  std::string method;       // "GET", "HEAD", ...; empty: any method
  std::string rangePrefix;  // the Range header must start with this; empty: any or none
  int nth = 1;
  int times = 1;
  Fault fault;
};

// One request as the proxy saw it.
struct SeenRequest {
  std::string method, target, range, ifMatch;
  Fault::Kind fault = Fault::Kind::kForward;
  int status = 0;  // status line sent to the client; 0 when no head was sent
};

class FaultProxy {
 public:
  // upstream: "http://HOST:PORT" (a path after it is ignored). When the proxy cannot start,
  // error() says why and endpoint() is empty.
  explicit FaultProxy(const std::string& upstream);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  const std::string& error() const { return error_; }
  // "http://127.0.0.1:PORT" of the proxy.
  std::string endpoint() const;

  void addRule(FaultRule rule);

  int connections() const { return connections_; }
  std::vector<SeenRequest> seen() const;
  // Requests seen with this method.
  int count(const std::string& method) const;
  // One line per request ("GET /b/k bytes=0-65535 -> 206 cut"), for assertion messages.
  std::string describe() const;

 private:
  struct RuleState {
    FaultRule rule;
    int matched = 0;
  };

  void acceptLoop();
  void serve(UniqueFd client);
  bool serveOne(int client, std::string* pending);
  Fault chooseFault(SeenRequest req, size_t* index);
  void record(size_t index, int status);
  bool waitReady(int fd, short events, int timeoutMs) const;
  void waitWhileOpen(int client, std::chrono::milliseconds d) const;
  bool sendAll(int fd, const char* p, size_t n) const;
  bool sendAll(int fd, const std::string& s) const { return sendAll(fd, s.data(), s.size()); }
  bool readMore(int fd, std::string* buf) const;
  bool readHead(int fd, std::string* buf, std::string* head) const;
  bool readBody(int fd, std::string* buf, const std::string& head, bool isRequest, bool noBody,
                std::string* body, bool* untilClose) const;
  UniqueFd connectUpstream() const;

  std::string error_;
  std::string upHost_, upPort_;
  int port_ = 0;
  UniqueFd listen_;
  UniqueFd wakeRead_, wakeWrite_;  // written once by the destructor: every wait ends
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};

  mutable std::mutex mu_;  // guards rules_ and seen_
  std::vector<RuleState> rules_;
  std::vector<SeenRequest> seen_;

  std::vector<std::thread> workers_;  // touched only by the accepting thread until it is joined
  std::thread acceptor_;
};

}  // namespace bf::itest
