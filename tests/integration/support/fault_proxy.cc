/*
 * Relays HTTP requests from a client on the loopback address to an upstream store and damages
 * chosen exchanges on the way. An accepting thread gives each connection a thread of its own,
 * which handles one request after another: read the head, log it and pick its fault, read the
 * body, forward both over a fresh upstream connection, then alter, cut, delay or withhold the
 * answer. Messages are mostly held whole in memory, so a fault can strike at a chosen byte. The
 * rules and the request log are shared by these threads under mu_. Socket waits go through waker_,
 * which the destructor wakes before it joins the threads.
 */
#include "tests/integration/support/fault_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

namespace bf::itest {
namespace {

using Clock = std::chrono::steady_clock;

// Checked before each further read, so a buffer may pass it by one read of up to 64 KiB before the
// search for a head or a chunk line gives up. Body data is not bounded by it.
constexpr size_t kMaxHead = 64 * 1024;

// Folds only ASCII letters, so the result does not depend on the locale.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result is a view into the storage of s and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of the first header `name` in a message head (start line, headers, blank line).
std::optional<std::string> headerValue(std::string_view head, std::string_view name) {
  // Starting at the first line end skips the start line, so a colon in a target such as "/a:b" is
  // never read as a header.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    std::string_view line = head.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalsNoCase(trim(line.substr(0, colon)), name)) {
      return std::string(trim(line.substr(colon + 1)));
    }
    // pos stays on the line end just found; the pos + 2 of the next round is then the start of the
    // next line.
    pos = end;
  }
  return std::nullopt;
}

// Searches a comma-separated header value: for "keep-alive, Close" and the token "close", the
// first piece fails and the second matches once trimmed and case-folded. An absent header holds no
// token.
bool hasToken(const std::optional<std::string>& value, std::string_view token) {
  if (!value) return false;
  std::string_view v = *value;
  while (!v.empty()) {
    size_t comma = v.find(',');
    if (equalsNoCase(trim(v.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

// The whole of s must be a number: "", "12x", a leading blank or a value beyond 64 bits gives
// nullopt, so callers trim first where blanks can occur.
std::optional<uint64_t> parseNumber(std::string_view s, int base) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n, base);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// The status code of a response head ("HTTP/1.1 206 Partial Content"), 0 when malformed.
int statusOf(std::string_view head) {
  // "HTTP/1.1 " takes nine characters, so the three digits stand at 9 to 11 and a usable head has
  // at least 12.
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return 0;
  auto n = parseNumber(head.substr(9, 3), 10);
  return n ? static_cast<int>(*n) : 0;
}

// The head with each of `headers` set: the first line of that name replaced, else one added
// before the blank line that ends the head.
std::string withHeaders(std::string head,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  // The pairs are applied in order to the same head, so when a name is given twice the later value
  // replaces the earlier one.
  for (const auto& [name, value] : headers) {
    const std::string line = name + ": " + value;
    bool replaced = false;
    for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
      const size_t start = pos + 2;
      const size_t end = head.find("\r\n", start);
      if (end == std::string::npos || end == start) break;
      const std::string_view text = std::string_view(head).substr(start, end - start);
      const size_t colon = text.find(':');
      if (colon != std::string_view::npos && equalsNoCase(trim(text.substr(0, colon)), name)) {
        head.replace(start, end - start, line);
        replaced = true;
        // Leaving at once is also needed because text views head, whose storage the replacement
        // may have moved.
        break;
      }
      pos = end;
    }
    // A head ends in two line ends; two characters before its end is just after the last header
    // line and before the blank line.
    if (!replaced && head.size() >= 2) head.insert(head.size() - 2, line + "\r\n");
  }
  return head;
}

const char* kindName(Fault::Kind k) {
  switch (k) {
    case Fault::Kind::kForward:
      return "forward";
    case Fault::Kind::kCutBody:
      return "cut";
    case Fault::Kind::kSlowDown:
      return "slowdown";
    case Fault::Kind::kStallSilent:
      return "stall-silent";
    case Fault::Kind::kStallAfterHeaders:
      return "stall-after-headers";
    case Fault::Kind::kErrorIn200:
      return "error-in-200";
    case Fault::Kind::kDropAnswer:
      return "drop-answer";
    case Fault::Kind::kCutRequest:
      return "cut-request";
    case Fault::Kind::kFlipRequestByte:
      return "flip-request";
    case Fault::Kind::kFlipAnswerByte:
      return "flip-answer";
  }
  return "?";
}

// The answer to a HEAD request must carry no body: on a kept connection the client would take
// those bytes for the start of the next answer.
std::string slowDownAnswer(bool headRequest) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message>"
      "<RequestId>fault-proxy</RequestId></Error>";
  std::string out = "HTTP/1.1 503 Slow Down\r\nContent-Type: application/xml\r\nContent-Length: " +
                    std::to_string(headRequest ? 0 : body.size()) + "\r\n\r\n";
  if (!headRequest) out += body;
  return out;
}

// S3 sends the status line and the XML declaration at once and then blanks while it works, so a
// failure that comes later can only be told in the body.
std::string errorIn200Answer() {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n          \n"
      "<Error><Code>InternalError</Code><Message>We encountered an internal error. Please try "
      "again.</Message><RequestId>fault-proxy</RequestId></Error>";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Makes the coming close of fd send a reset instead of an orderly end.
void resetOnClose(int fd) {
  // Lingering switched on with a time of zero makes close() drop unsent data and send a reset.
  // Nothing is closed here: the callers return false, which ends serve(), the owner of the
  // descriptor.
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Flips the low bit of the byte at floor(share * size), the last byte for a share of 1.
void flipOneByte(std::string* body, double share) {
  // For 10 bytes, a share of 0.5 flips index 5, and a share of 1 gives 10, which is held to index
  // 9. The size never changes, so a Content-Length stays right. In a chunked body the index counts
  // the framing bytes too.
  if (body->empty()) return;
  const double at = std::floor(std::clamp(share, 0.0, 1.0) * static_cast<double>(body->size()));
  (*body)[std::min(static_cast<size_t>(at), body->size() - 1)] ^= 0x01;
}

}  // namespace

// Tells an absent header (nullopt) from one that is present with an empty value (an empty string).
std::optional<std::string> headHeader(std::string_view head, std::string_view name) {
  return headerValue(head, name);
}

// Builds a rule for GET requests whose range starts with rangePrefix. kFlip damages the middle
// byte of the answer's body and leaves its headers alone; otherwise the body stays intact and the
// answer loses its Content-MD5.
FaultRule rangeDamageRule(RangeDamage damage, const std::string& rangePrefix, int times) {
  FaultRule r;
  r.method = "GET";
  r.rangePrefix = rangePrefix;
  r.times = times;
  if (damage == RangeDamage::kFlip) {
    r.fault.kind = Fault::Kind::kFlipAnswerByte;
    r.fault.cutShare = 0.5;
  } else {
    r.fault.editAnswer = [](const std::string&, std::string* head, std::string*) {
      dropHeadHeader(head, "Content-MD5");
    };
  }
  return r;
}

// Rebuilds the head from the lines that do not match, so repeated headers of that name all go,
// whereas setHeadHeader() changes only the first. The blank line has no colon and is therefore
// kept.
void dropHeadHeader(std::string* head, std::string_view name) {
  std::string out;
  for (size_t start = 0; start < head->size();) {
    size_t end = head->find("\r\n", start);
    // Each line is taken with its line end, so the kept ones can be joined as they are.
    end = end == std::string::npos ? head->size() : end + 2;
    const std::string_view line = std::string_view(*head).substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !equalsNoCase(trim(line.substr(0, colon)), name)) {
      out += line;
    }
    start = end;
  }
  *head = out;
}

// Replaces the first line of that name in place, or adds one at the end of the headers. A head
// without its closing blank line is left unchanged when the name is not found.
void setHeadHeader(std::string* head, std::string_view name, std::string_view value) {
  const std::string line = std::string(name) + ": " + std::string(value);
  size_t pos = head->find("\r\n");
  while (pos != std::string::npos) {
    const size_t start = pos + 2;
    const size_t end = head->find("\r\n", start);
    if (end == std::string::npos) return;
    if (end == start) {  // the blank line: the header is new
      head->insert(start, line + "\r\n");
      return;
    }
    const std::string_view have = std::string_view(*head).substr(start, end - start);
    const size_t colon = have.find(':');
    if (colon != std::string_view::npos && equalsNoCase(trim(have.substr(0, colon)), name)) {
      head->replace(start, end - start, line);
      return;
    }
    pos = end;
  }
}

// Each step runs only if the one before left error_ empty. The thread comes last because
// acceptLoop() uses listen_ and waker_ at once. After a failure the object still exists, but
// endpoint() returns an empty string.
FaultProxy::FaultProxy(const std::string& upstream) {
  if (!splitUpstream(upstream, &upstream_, &error_)) return;
  error_ = listenOnLoopback(&listen_, &port_);
  if (error_.empty()) error_ = waker_.open();
  if (!error_.empty()) return;
  try {
    acceptor_ = std::thread(&FaultProxy::acceptLoop, this);
  } catch (const std::system_error& e) {
    error_ = std::string("cannot start the accepting thread: ") + e.what();
  }
}

// The order matters. The wake comes first because the threads may be waiting without a time limit.
// The acceptor is joined before workers_ is walked, since acceptLoop() appends to that vector
// without a lock.
FaultProxy::~FaultProxy() {
  waker_.wake();
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : workers_) t.join();
}

std::string FaultProxy::endpoint() const {
  if (!error_.empty()) return "";
  return "http://127.0.0.1:" + std::to_string(port_);
}

// The match counter starts at 0, so requests seen before the rule was added do not count towards
// its nth.
void FaultProxy::addRule(FaultRule rule) {
  std::lock_guard<std::mutex> g(mu_);
  rules_.push_back({std::move(rule), 0});
}

// Returns a copy taken under the lock. The status and body length of a request still in progress
// may not have been filled in yet.
std::vector<SeenRequest> FaultProxy::seen() const {
  std::lock_guard<std::mutex> g(mu_);
  return seen_;
}

// The method must match exactly, including case; an empty targetContains matches every target.
int FaultProxy::count(const std::string& method, const std::string& targetContains) const {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  for (const SeenRequest& s : seen_) {
    n += s.method == method && s.target.find(targetContains) != std::string::npos;
  }
  return n;
}

std::string FaultProxy::describe() const {
  std::lock_guard<std::mutex> g(mu_);
  std::string out = std::to_string(connections_) + " connections, " + std::to_string(seen_.size()) +
                    " requests:\n";
  for (const SeenRequest& s : seen_) {
    out += "  " + s.method + " " + s.target + (s.range.empty() ? "" : " " + s.range) +
           (s.ifMatch.empty() ? "" : " If-Match " + s.ifMatch) +
           (s.bodyLength == 0 ? "" : " body " + std::to_string(s.bodyLength)) + " -> " +
           std::to_string(s.status) + " " + kindName(s.fault) + (s.edited ? " edited" : "") + "\n";
  }
  return out;
}

// Logs the request and returns the fault of the first rule, in the order they were added, that
// matches and is within its window. With none, the default Fault is returned.
Fault FaultProxy::chooseFault(SeenRequest req, size_t* index) {
  std::lock_guard<std::mutex> g(mu_);
  Fault chosen;
  bool found = false;
  for (RuleState& r : rules_) {
    if (!r.rule.method.empty() && r.rule.method != req.method) continue;
    // rfind() from position 0 can match only at the start, which makes this a prefix test.
    if (!r.rule.rangePrefix.empty() && req.range.rfind(r.rule.rangePrefix, 0) != 0) continue;
    if (req.target.find(r.rule.targetContains) == std::string::npos) continue;
    // Counted even when an earlier rule has already been chosen, so nth refers to all requests
    // matching this rule, not just those left over by others.
    int n = ++r.matched;
    // The window is nth to nth + times - 1: with nth 2 and times 3, matches 2, 3 and 4 give
    // differences 0, 1 and 2 and are hit, while match 5 gives 3 and is not.
    if (!found && n >= r.rule.nth && n - r.rule.nth < r.rule.times) {
      chosen = r.rule.fault;
      found = true;
    }
  }
  req.fault = chosen.kind;
  *index = seen_.size();
  // Done under the same lock as reading the size, so the index handed out belongs to this request
  // even when other connections log at the same moment.
  seen_.push_back(std::move(req));
  return chosen;
}

// A request that gets no answer (cut, stalled in silence, dropped, or failed upstream) never comes
// here and keeps the status it was logged with.
void FaultProxy::record(size_t index, int status, bool edited) {
  std::lock_guard<std::mutex> g(mu_);
  seen_[index].status = status;
  seen_[index].edited = edited;
}

// Kept apart from record() because the length is known before the request is forwarded. It counts
// raw bytes, chunk framing included.
void FaultProxy::recordBody(size_t index, int64_t length) {
  std::lock_guard<std::mutex> g(mu_);
  seen_[index].bodyLength = length;
}

bool FaultProxy::waitReady(int fd, short events, int timeoutMs) const {
  return waker_.waitReady(fd, events, timeoutMs);
}

// Waits for room and then sends without blocking, so that the thread only ever sleeps in
// waitReady(), where the destructor can wake it.
bool FaultProxy::sendAll(int fd, const char* p, size_t n) const {
  while (n > 0) {
    if (!waitReady(fd, POLLOUT, -1)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. A
    // partial send is normal; the loop goes on with the rest.
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Appends whatever one read brings. End of stream, an error and a failed wait all give false, and
// the caller cannot tell them apart.
bool FaultProxy::readMore(int fd, std::string* buf) const {
  char chunk[64 * 1024];
  for (;;) {
    if (!waitReady(fd, POLLIN, -1)) return false;
    ssize_t k = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (k <= 0) return false;
    buf->append(chunk, static_cast<size_t>(k));
    return true;
  }
}

// Takes the head including its blank line and leaves what follows in *buf: the start of the body,
// or the next request.
bool FaultProxy::readHead(int fd, std::string* buf, std::string* head) const {
  for (;;) {
    size_t end = buf->find("\r\n\r\n");
    if (end != std::string::npos) {
      *head = buf->substr(0, end + 4);
      buf->erase(0, end + 4);
      return true;
    }
    if (buf->size() > kMaxHead || !readMore(fd, buf)) return false;
  }
}

// Moves the message body that follows `head` from `buf` (reading more from fd as needed) into
// *body, as raw bytes: a chunked body keeps its chunk framing, so it is relayed unchanged.
bool FaultProxy::readBody(int fd, std::string* buf, const std::string& head, bool isRequest,
                          bool noBody, std::string* body, bool* untilClose) const {
  body->clear();
  *untilClose = false;
  // Must come before the framing headers are looked at: the answer to a HEAD request may name a
  // Content-Length although no body follows, and waiting for one would hang.
  if (noBody) return true;
  // Moves exactly n bytes into *body; anything read beyond them stays in *buf for the next
  // message.
  auto take = [&](size_t n) -> bool {
    while (buf->size() < n) {
      if (!readMore(fd, buf)) return false;
    }
    body->append(*buf, 0, n);
    buf->erase(0, n);
    return true;
  };
  // Gives the line without its line end, but moves both into *body, so the framing is kept.
  auto takeLine = [&](std::string* line) -> bool {
    size_t end;
    while ((end = buf->find("\r\n")) == std::string::npos) {
      if (buf->size() > kMaxHead || !readMore(fd, buf)) return false;
    }
    *line = buf->substr(0, end);
    return take(end + 2);
  };
  // Tested before Content-Length because chunked framing takes precedence in HTTP when both are
  // present.
  if (hasToken(headerValue(head, "Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::string line;
      if (!takeLine(&line)) return false;
      // The size is hexadecimal and may be followed by an extension: "1a;x=y" is cut to "1a",
      // which is 26.
      auto size = parseNumber(trim(std::string_view(line).substr(0, line.find(';'))), 16);
      if (!size) return false;
      if (*size == 0) break;
      // The extra 2 is the line end that closes the chunk's data.
      if (!take(*size + 2)) return false;
    }
    for (;;) {  // trailers, up to the blank line
      std::string line;
      if (!takeLine(&line)) return false;
      // Without trailers this is the first line read after the zero-sized chunk.
      if (line.empty()) return true;
    }
  }
  if (auto cl = headerValue(head, "Content-Length")) {
    auto n = parseNumber(*cl, 10);
    return n && take(*n);
  }
  // A request has no body unless a header announces one; waiting for the client to close would
  // deadlock, as it is waiting for the answer.
  if (isRequest) return true;
  // A response without framing ends when the store closes the connection.
  *untilClose = true;
  while (readMore(fd, buf)) {
  }
  // *body is still empty here, so the swap hands over all that was read without copying it.
  body->swap(*buf);
  buf->clear();
  return true;
}

UniqueFd FaultProxy::connectUpstream() const { return connectTo(upstream_); }

// Returns when the time is up, the client goes away or the wait is broken off. What the client
// sends meanwhile is read and thrown away, since unread data would make each wait return at once.
// The deadline is fixed at the start, so such data does not prolong the stall.
void FaultProxy::waitWhileOpen(int client, std::chrono::milliseconds d) const {
  const auto deadline = Clock::now() + d;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !waitReady(client, POLLIN, static_cast<int>(left.count()))) return;
    char scratch[4096];
    ssize_t k = ::recv(client, scratch, sizeof scratch, MSG_DONTWAIT);
    if (k == 0 || (k < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
  }
}

// The loop ends when waitReady() returns false; a failed accept only leads to another try.
void FaultProxy::acceptLoop() {
  while (waitReady(listen_.get(), POLLIN, -1)) {
    UniqueFd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) continue;
    ++connections_;
    try {
      workers_.emplace_back(&FaultProxy::serve, this, std::move(c));
    } catch (const std::system_error&) {
      // No thread for this connection: it is closed unanswered, as a broken store would.
    }
  }
}

// Owns the client descriptor, so returning is what closes the connection and what makes
// resetOnClose() take effect.
void FaultProxy::serve(UniqueFd client) {
  std::string pending;  // bytes read from the client beyond the current request
  while (serveOne(client.get(), &pending)) {
  }
}

// Sends one request over a connection of its own and collects the final answer, which is not yet
// passed to the client. False when the store cannot be reached or either side breaks off.
bool FaultProxy::exchange(int client, const std::string& head, const std::string& body,
                          std::string* rhead, std::string* rbody, bool* untilClose) const {
  UniqueFd up = connectUpstream();
  if (!up || !sendAll(up.get(), head) || !sendAll(up.get(), body)) return false;
  std::string ubuf;
  int status = 0;
  for (;;) {  // interim answers (100 Continue) are relayed as they come
    if (!readHead(up.get(), &ubuf, rhead)) return false;
    status = statusOf(*rhead);
    // 101 counts as a final answer although it is below 200, and a malformed head (status 0) also
    // ends the loop instead of being relayed as interim.
    if (status < 100 || status >= 200 || status == 101) break;
    if (!sendAll(client, *rhead)) return false;
  }
  // These answers have no body whatever their headers say; status < 200 covers 101 and the
  // malformed 0.
  const bool noBody = head.rfind("HEAD ", 0) == 0 || status == 204 || status == 304 || status < 200;
  return readBody(up.get(), &ubuf, *rhead, false, noBody, rbody, untilClose);
}

// Forwards the head and only the first part of the body, then resets the client. With a
// Content-Length of 1000 and a share of 0.25, 250 body bytes reach the store. A chunked request
// counts as length 0, so only its head is sent. The result is always false, which makes the caller
// close the connection.
bool FaultProxy::cutRequest(int client, std::string* pending, const std::string& head, double share,
                            size_t index) {
  uint64_t length = 0;
  if (!hasToken(headerValue(head, "Transfer-Encoding"), "chunked")) {
    if (auto cl = headerValue(head, "Content-Length")) length = parseNumber(*cl, 10).value_or(0);
  }
  const double part = std::floor(std::clamp(share, 0.0, 1.0) * static_cast<double>(length));
  size_t n = static_cast<size_t>(part);
  while (pending->size() < n && readMore(client, pending)) {
  }
  // The client may have ended before sending n bytes; only what arrived can be passed on and
  // logged.
  n = std::min(n, pending->size());
  recordBody(index, static_cast<int64_t>(n));
  if (UniqueFd up = connectUpstream()) {
    if (sendAll(up.get(), head)) sendAll(up.get(), pending->data(), n);
  }
  resetOnClose(client);
  return false;
}

// Serves one request of the client connection; false when the connection is to be closed.
bool FaultProxy::serveOne(int client, std::string* pending) {
  std::string head, body;
  bool untilClose = false;
  // Also the ordinary way out: a client that is done with a kept connection closes it here,
  // between requests.
  if (!readHead(client, pending, &head)) return false;
  SeenRequest req;
  // For "GET /b/k HTTP/1.1" the spaces are at 3 and 8, so the method is characters 0 to 2 and the
  // target the 4 characters from 4.
  size_t sp1 = head.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return false;
  req.method = head.substr(0, sp1);
  req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  // Azure asks for ranges with x-ms-range (which wins over Range there).
  req.range = headerValue(head, "x-ms-range").value_or(headerValue(head, "Range").value_or(""));
  req.ifMatch = headerValue(head, "If-Match").value_or("");
  req.contentMd5 = headerValue(head, "Content-MD5").value_or("");
  req.blobContentMd5 = headerValue(head, "x-ms-blob-content-md5").value_or("");
  const bool headRequest = req.method == "HEAD";
  const bool clientCloses = hasToken(headerValue(head, "Connection"), "close");
  size_t index = 0;
  // Chosen before the body is read, because a cut request must not wait for all of it. req is
  // moved away here, so what is needed later was taken from it above.
  const Fault f = chooseFault(std::move(req), &index);
  if (f.kind == Fault::Kind::kCutRequest) {
    return cutRequest(client, pending, head, f.cutShare, index);
  }
  // Read even when the request will not be forwarded: on a kept connection a leftover body would
  // be parsed as the next request's head.
  if (!readBody(client, pending, head, true, false, &body, &untilClose)) return false;
  recordBody(index, static_cast<int64_t>(body.size()));

  if (f.kind == Fault::Kind::kSlowDown) {
    if (!sendAll(client, slowDownAnswer(headRequest))) return false;
    record(index, 503);
    return !clientCloses;
  }
  if (f.kind == Fault::Kind::kStallSilent) {
    waitWhileOpen(client, f.stall);
    return false;
  }
  // The request's headers go on as the client wrote them, so a checksum sent along no longer fits
  // the body.
  if (f.kind == Fault::Kind::kFlipRequestByte) flipOneByte(&body, f.cutShare);
  // Runs on this connection's thread without mu_ held, so it may call methods that lock it, such
  // as count() or addRule().
  if (f.beforeForward) f.beforeForward();
  std::string rhead, rbody;
  if (f.kind == Fault::Kind::kErrorIn200) {
    // With forwardFirst the store has really carried out the request although the client is told
    // it failed; without it the store never sees the request. The store's answer is discarded
    // either way.
    if (f.forwardFirst && !exchange(client, head, body, &rhead, &rbody, &untilClose)) return false;
    if (!sendAll(client, errorIn200Answer())) return false;
    record(index, 200);
    return !clientCloses;
  }
  if (!exchange(client, head, body, &rhead, &rbody, &untilClose)) return false;
  // The store has answered by now, so its work is done, but the client sees only a reset.
  if (f.kind == Fault::Kind::kDropAnswer) {
    resetOnClose(client);
    return false;
  }
  // Runs before record(), so the log shows the status as edited. The fixed answerHeaders are set
  // afterwards and win over headers the edit has set.
  if (f.editAnswer) f.editAnswer(head, &rhead, &rbody);
  record(index, statusOf(rhead), static_cast<bool>(f.editAnswer));
  if (!f.answerHeaders.empty()) rhead = withHeaders(std::move(rhead), f.answerHeaders);
  if (f.kind == Fault::Kind::kFlipAnswerByte) flipOneByte(&rbody, f.cutShare);

  switch (f.kind) {
    case Fault::Kind::kCutBody: {
      double share = std::clamp(f.cutShare, 0.0, 1.0);
      // The head still announces the full length: of 1000 bytes with a share of 0.5 the client
      // gets 500 and then the close. The results of the sends do not matter, as the connection
      // ends in any case.
      size_t n = static_cast<size_t>(std::floor(share * static_cast<double>(rbody.size())));
      sendAll(client, rhead);
      sendAll(client, rbody.data(), n);
      return false;
    }
    case Fault::Kind::kStallAfterHeaders:
      if (sendAll(client, rhead)) waitWhileOpen(client, f.stall);
      return false;
    default:
      break;
  }
  // Holds back the last byte while the hook runs, so the client cannot have the whole body before
  // the hook is done. With an empty body the head is held back instead.
  if (f.beforeLastByte) {
    if (rbody.empty()) {
      f.beforeLastByte();
      if (!sendAll(client, rhead)) return false;
    } else {
      if (!sendAll(client, rhead) || !sendAll(client, rbody.data(), rbody.size() - 1)) {
        return false;
      }
      f.beforeLastByte();
      if (!sendAll(client, rbody.data() + rbody.size() - 1, 1)) return false;
    }
  } else if (!sendAll(client, rhead) || !sendAll(client, rbody)) {
    return false;
  }
  // Read from the head as sent to the client, after all edits. An answer that ran until the store
  // closed has no other end mark, so the client's connection must close as well.
  const bool upstreamCloses = hasToken(headerValue(rhead, "Connection"), "close");
  return !clientCloses && !untilClose && !upstreamCloses;
}

}  // namespace bf::itest
