// A fault-injecting HTTP/1.1 reverse proxy for store tests. It listens on a free 127.0.0.1 port
// inside the test process and forwards every request, byte for byte (the Host header included,
// which the SigV4 signature covers), to one upstream store, opening a fresh upstream connection
// for each request. Rules chosen by the test replace the answer to particular requests with a
// fault: a body cut short, a 503 SlowDown answer, a 200 answer that carries an error document, a
// stall, an answer dropped after the store acted, a request body cut short, an answer head with
// headers rewritten, a callback (for example one that replaces the object) run at a fixed point
// of the exchange, or an answer rewritten before it is relayed (a store that states another size
// or ignores a condition; the request itself cannot be changed, as its signature covers it). It
// records every
// request (with the length of the body it sent) so that tests can assert that retries happened
// and sent what they had to send.
//
// Threads: one accepting thread and one thread per accepted connection, all joined by the
// destructor, which first wakes every wait (stalls included). Callbacks run on connection
// threads and must not destroy the proxy. All public members are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "src/util/unique_fd.h"
#include "tests/integration/support/loopback_server.h"

namespace bf::itest {

// What the proxy does with one request.
struct Fault {
  enum class Kind {
    kForward,            // forward and relay the answer whole
    kCutBody,            // relay the head and cutShare of the body's bytes, then close
    kSlowDown,           // answer 503 with an S3 SlowDown error body; the store sees nothing
    kStallSilent,        // send nothing for `stall` (0: close at once); the store sees nothing
    kStallAfterHeaders,  // forward, relay the answer's head, send nothing for `stall`, close
    // Answer 200 OK with an S3 InternalError document after the XML declaration and blanks, as
    // S3 does for a CompleteMultipartUpload or a copy that fails after its status line was
    // sent. The store sees nothing, or with `forwardFirst` the whole request, whose answer is
    // dropped.
    kErrorIn200,
    // Forward, read the store's whole answer and reset the connection without relaying any of
    // it: the store acted, the client never hears of it.
    kDropAnswer,
    // Read cutShare of the request body (of a Content-Length body; a chunked one counts as
    // empty), send the head and those bytes to the store, then reset both connections: the store
    // sees a body cut short, the client a reset while it sends or awaits the answer.
    kCutRequest,
    // Flip one bit of the request body (kFlipRequestByte, before it goes upstream) or of the
    // answer's body (kFlipAnswerByte, before it is relayed), at byte floor(cutShare * length)
    // (the last byte for a share of 1). The body is taken as sent: for a chunked one the framing
    // counts, so tests flip Content-Length bodies. An empty body passes unchanged.
    kFlipRequestByte,
    kFlipAnswerByte,
  };
  Kind kind = Kind::kForward;
  // kCutBody, kCutRequest: 0 passes no body byte, 0.5 half of them, ...; kFlip*: where to flip.
  double cutShare = 0;
  bool forwardFirst = false;  // kErrorIn200
  std::chrono::milliseconds stall{0};
  // Run before the request goes upstream (for every kind but kSlowDown, kStallSilent and
  // kCutRequest; for kErrorIn200 also when the request is not forwarded).
  std::function<void()> beforeForward;
  // kForward: run when everything but the body's last byte has reached the client (before the
  // head when the body is empty).
  std::function<void()> beforeLastByte;
  // Headers set in the head of the store's answer before it is relayed (every kind that relays
  // it): each replaces the first header of its name, or is added when there is none. So a test
  // can make the local store's answers look like another store's (an encrypting one's ETag).
  std::vector<std::pair<std::string, std::string>> answerHeaders;
  // Every kind that relays the store's answer (kForward, kCutBody, kStallAfterHeaders,
  // kFlipAnswerByte): run on the whole answer before any of it is relayed, with the client's
  // request head. It may rewrite the answer's head (status line, headers and the blank line
  // that ends them) and body; what it leaves is relayed as it is, so a callback that changes the
  // body's length sets Content-Length to match. Runs on the connection's thread.
  std::function<void(const std::string& requestHead, std::string* answerHead,
                     std::string* answerBody)>
      editAnswer;
};

// Message heads as editAnswer sees them: the value of the first header `name` (any case), or
// nullopt; the same header set to value (replacing the first one, else added last); and the
// head without its header lines of `name`.
std::optional<std::string> headHeader(std::string_view head, std::string_view name);
void setHeadHeader(std::string* head, std::string_view name, std::string_view value);
void dropHeadHeader(std::string* head, std::string_view name);

// Which requests get a fault. Every rule counts the requests that match its filter, whether or
// not it applies to them; a rule applies to the matching requests number nth to
// nth + times - 1 (1-based). When several rules apply to one request, the first one added wins.
struct FaultRule {
  static constexpr int kAlways = 1 << 30;
  std::string method;  // "GET", "HEAD", ...; empty: any method
  // The asked range (x-ms-range, else Range) must start with this; empty: any or none.
  std::string rangePrefix;
  // The request target (path and query, as sent) must contain this ("uploadId=", "partNumber=2",
  // "blockid=", "comp=blocklist"); empty: any.
  std::string targetContains;
  int nth = 1;
  int times = 1;
  Fault fault;
};

// How a test damages the answers of ranged GETs: one byte flipped (halfway), or the answer's
// Content-MD5 header dropped.
enum class RangeDamage { kFlip, kNoDigest };

// The rule that damages the GET answers of ranges beginning with rangePrefix ("": every GET),
// `times` times.
FaultRule rangeDamageRule(RangeDamage damage, const std::string& rangePrefix, int times);

// One request as the proxy saw it.
struct SeenRequest {
  std::string method, target, range, ifMatch;
  // The body's digests as the request states them: Content-MD5, and Azure's x-ms-blob-content-md5
  // (the whole blob's, at Put Block List). Empty when absent.
  std::string contentMd5, blobContentMd5;
  Fault::Kind fault = Fault::Kind::kForward;
  bool edited = false;  // the answer went through editAnswer
  int status = 0;       // status line sent to the client; 0 when no head was sent
  // Request body bytes read from the client (framing of a chunked body included); for
  // kCutRequest the bytes read before the cut.
  int64_t bodyLength = 0;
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
  // Requests seen with this method (and, when given, a target that contains targetContains).
  int count(const std::string& method, const std::string& targetContains = {}) const;
  // One line per request ("GET /b/k bytes=0-65535 -> 206 cut", "PUT /b/k body 100 -> 200
  // forward"), for assertion messages.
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
  void record(size_t index, int status, bool edited = false);
  void recordBody(size_t index, int64_t length);
  // Sends the request to the store and reads its whole answer (interim answers are relayed to
  // the client as they come). False when either side fails.
  bool exchange(int client, const std::string& head, const std::string& body, std::string* rhead,
                std::string* rbody, bool* untilClose) const;
  // The request of kCutRequest; always false (the connection is reset).
  bool cutRequest(int client, std::string* pending, const std::string& head, double share,
                  size_t index);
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
  HostPort upstream_;
  int port_ = 0;
  UniqueFd listen_;
  Waker waker_;  // woken by the destructor: every wait ends
  std::atomic<int> connections_{0};

  mutable std::mutex mu_;  // guards rules_ and seen_
  std::vector<RuleState> rules_;
  std::vector<SeenRequest> seen_;

  std::vector<std::thread> workers_;  // touched only by the accepting thread until it is joined
  std::thread acceptor_;
};

}  // namespace bf::itest
