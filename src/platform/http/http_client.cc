#include "src/platform/http/http_client.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "src/platform/http/curl_global.h"
#include "src/platform/http/http_error.h"
#include "src/util/write_all.h"

namespace bf {
namespace {

// The body of a non-2xx answer of a request that streams into a sink is kept in memory up to
// this size (store error documents are small).
constexpr size_t kMaxErrorBody = 1 << 20;

// Bodies smaller than this are sent without waiting for "100 Continue".
constexpr int64_t kExpectContinueMin = 2 << 20;

using Clock = std::chrono::steady_clock;

// Per-request state shared with the libcurl callbacks (all on the calling thread).
struct Transfer {
  const HttpClient* client = nullptr;
  HandlePool::Lease* lease = nullptr;
  const HttpRequest* req = nullptr;
  HttpResponse* resp = nullptr;
  CURL* h = nullptr;
  int64_t bodyOffset = 0;  // request body read position
  Err callbackErr;
  bool finalHeaders = false;  // a final (non-1xx) status line arrived
  bool headersDone = false;   // the blank line after the final headers arrived
  bool toSink = false;
  bool waiting = false;  // request fully sent, waiting for the answer
  Clock::time_point waitStart;
  bool headerTimedOut = false;
  curl_off_t moved = -1;  // body bytes sent and received at the last progress call
  Clock::time_point lastMove;
  bool stalled = false;
};

// Whether the request is on the wire and its final response headers have not arrived: the
// wait that the response-header time-out governs.
bool awaitingHeaders(const Transfer& t, curl_off_t ultotal, curl_off_t ulnow) {
  if (t.finalHeaders) return false;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(t.h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  return pretransfer > 0 && (ultotal <= 0 || ulnow >= ultotal);
}

// True when no body byte has moved either way for the stall time-out. A peer that is alive
// but stops sending (or reading) mid-body would otherwise hold the request, and its pooled
// connection, for ever. The wait for the response headers is not counted here.
bool bodyStalled(Transfer* t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  const Clock::time_point now = Clock::now();
  const long limit = t->client->settings().stallTimeoutSec;
  const curl_off_t moved = dlnow + ulnow;
  if (limit <= 0 || moved != t->moved || awaitingHeaders(*t, ultotal, ulnow)) {
    t->moved = moved;
    t->lastMove = now;
    return false;
  }
  return now - t->lastMove >= std::chrono::seconds(limit);
}

size_t readCb(char* buf, size_t size, size_t nitems, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t cap = size * nitems;
  if (t->req->bodyReader) {
    size_t got = 0;
    Err e = t->req->bodyReader(buf, cap, t->bodyOffset, &got);
    if (e) {
      t->callbackErr = e;
      return CURL_READFUNC_ABORT;
    }
    t->bodyOffset += static_cast<int64_t>(got);
    return got;
  }
  const std::string& d = t->req->bodyData;
  size_t left = d.size() - static_cast<size_t>(t->bodyOffset);
  size_t n = left < cap ? left : cap;
  std::memcpy(buf, d.data() + t->bodyOffset, n);
  t->bodyOffset += static_cast<int64_t>(n);
  return n;
}

// libcurl rewinds the body when it sends the request again on a fresh connection (a reused one
// that the server had closed); without this, such a request fails instead.
int seekCb(void* ud, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(ud);
  const int64_t size =
      t->req->bodyReader ? t->req->bodyLength : static_cast<int64_t>(t->req->bodyData.size());
  if (origin != SEEK_SET || offset < 0 || offset > size) return CURL_SEEKFUNC_CANTSEEK;
  t->bodyOffset = offset;
  return CURL_SEEKFUNC_OK;
}

size_t headerCb(char* data, size_t size, size_t nitems, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t n = size * nitems;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: interim answers (100 Continue) are replaced by the final one.
    t->resp->headers.clear();
    size_t sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
    }
    t->resp->status = status;
    t->finalHeaders = status >= 200;
    // Any status line, "100 Continue" included, means the connection and its TLS session are
    // set up: other requests to the origin may now resume that session.
    t->lease->answered();
    return n;
  }
  if (line.empty()) {
    if (t->finalHeaders) {
      t->headersDone = true;
      t->toSink = t->req->sink && t->resp->status >= 200 && t->resp->status < 300;
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->resp->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

size_t writeCb(char* data, size_t size, size_t nitems, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t n = size * nitems;
  if (t->toSink) {
    Err e = t->req->sink(data, n);
    if (e) {
      t->callbackErr = e;
      return 0;  // libcurl stops with CURLE_WRITE_ERROR
    }
  } else {
    bool capped = t->req->sink != nullptr;
    size_t room = capped && t->resp->body.size() < kMaxErrorBody
                      ? kMaxErrorBody - t->resp->body.size()
                      : (capped ? 0 : n);
    t->resp->body.append(data, n < room ? n : room);
  }
  t->resp->bodyBytes += static_cast<int64_t>(n);
  return n;
}

// Implements the stall and response-header time-outs, which libcurl lacks. The header clock
// starts once the request (with its body) is sent and stops at the final status line.
int progressCb(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->req->abortIf && t->req->abortIf()) return 1;
  if (bodyStalled(t, dlnow, ultotal, ulnow)) {
    t->stalled = true;
    return 1;  // abort: CURLE_ABORTED_BY_CALLBACK
  }
  long limit = t->client->settings().responseHeaderTimeoutSec;
  if (limit <= 0 || t->finalHeaders) return 0;
  if (!t->waiting) {
    if (awaitingHeaders(*t, ultotal, ulnow)) {
      t->waiting = true;
      t->waitStart = Clock::now();
    }
    return 0;
  }
  if (Clock::now() - t->waitStart >= std::chrono::seconds(limit)) {
    t->headerTimedOut = true;
    return 1;  // abort: CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

int debugCb(CURL*, curl_infotype type, char* data, size_t size, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view d(data, size);
  std::string text;
  const char* prefix = nullptr;
  switch (type) {
    case CURLINFO_TEXT:
      prefix = "* ";
      break;
    case CURLINFO_HEADER_OUT:
      prefix = "> ";
      break;
    case CURLINFO_HEADER_IN:
      prefix = "< ";
      break;
    default:
      return 0;  // bodies are shown by perform (memory bodies only); TLS data never
  }
  // Prefix every line; header blocks go through the redactor line by line.
  while (!d.empty()) {
    size_t nl = d.find('\n');
    std::string_view line = nl == std::string_view::npos ? d : d.substr(0, nl + 1);
    d.remove_prefix(line.size());
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\r' || bare.back() == '\n')) bare.remove_suffix(1);
    if (bare.empty() && type != CURLINFO_TEXT) continue;
    text += prefix;
    text += type == CURLINFO_TEXT ? std::string(bare) : t->client->redactHeaderLine(bare);
    text += '\n';
  }
  if (!text.empty()) t->client->debugText(text);
  return 0;
}

HttpTransportError::Kind kindOf(CURLcode rc) {
  using K = HttpTransportError::Kind;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return K::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return K::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return K::kTls;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return K::kBroken;
    default:
      return K::kOther;
  }
}

}  // namespace

std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

void writeDebugToStdout(const std::string& text) { (void)writeAll(STDOUT_FILENO, text); }

HttpClient::HttpClient(TransportSettings settings, HttpDebug debug)
    : settings_(settings),
      debug_(std::move(debug)),
      proxy_(ProxyEnv::fromEnvironment()),
      proxyRedactor_({"Proxy-Authorization"}, proxy_.secrets()),
      pool_(static_cast<size_t>(std::max(0L, settings.maxIdleConns)),
            static_cast<size_t>(std::max(0L, settings.maxIdleConnsPerHost)),
            std::chrono::seconds(std::max(0L, settings.idleConnTimeoutSec)),
            static_cast<size_t>(std::max(0L, settings.maxConnsPerHost)), std::chrono::seconds(5),
            HandlePool::kDefaultMaxConnecting,
            static_cast<size_t>(std::max(0L, settings.maxConnsPerTlsHost))) {
  httpGlobalInit();
}

void HttpClient::debugText(const std::string& text) const {
  if (!debug_.enabled) return;
  std::string safe = debug_.redactor.text(proxyRedactor_.text(text));
  std::lock_guard<std::mutex> g(debugMu_);
  if (debug_.out) {
    debug_.out(safe);
  } else {
    writeDebugToStdout(safe);
  }
}

std::string HttpClient::redactHeaderLine(std::string_view line) const {
  return debug_.redactor.headerLine(proxyRedactor_.headerLine(line));
}

Err HttpClient::perform(const HttpRequest& req, HttpResponse* resp) const {
  *resp = HttpResponse();
  HandlePool::Lease lease = pool_.acquire(originOf(req.url));
  if (!lease) {
    return std::make_shared<HttpTransportError>(HttpTransportError::Kind::kOther,
                                                CURLE_OUT_OF_MEMORY, "cannot create curl handle");
  }
  CURL* h = lease.get();
  Transfer t;
  t.client = this;
  t.lease = &lease;
  t.req = &req;
  t.resp = resp;
  t.h = h;

  applyTransportSettings(h, settings_);
  applyProxy(h, proxy_, req.url);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  bool hasBody = req.bodyReader || !req.bodyData.empty();
  int64_t bodyLen = req.bodyReader ? req.bodyLength : static_cast<int64_t>(req.bodyData.size());
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hasBody || req.method == "PUT" || req.method == "POST") {
    // Upload mode sends Content-Length (0 for an empty body); the method name is replaced.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(hasBody ? bodyLen : 0));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &readCb);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &seekCb);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  struct curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) {
    // "Name;" sends a header with an empty value ("Name:" would remove it).
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    hdrs = curl_slist_append(hdrs, line.c_str());
  }
  // libcurl asks for "100 Continue" before every PUT body; only large bodies are worth the wait.
  if (hasBody && bodyLen < kExpectContinueMin && !findHeader(req.headers, "Expect")) {
    hdrs = curl_slist_append(hdrs, "Expect:");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &headerCb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // Large buffers only for streamed bodies: a download takes a few syscalls per MiB instead of
  // one per 16 KiB, an upload reads and sends in 512 KiB steps instead of 64 KiB. Small answers
  // (HEAD, listings, errors) keep libcurl's small buffers: after the handle's reset each size
  // change makes libcurl allocate its buffer anew, and half a MiB per request is a fresh
  // mapping, page faults and an unmapping.
  if (req.sink) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
  if (req.bodyReader) curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeCb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progressCb);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (debug_.enabled) {
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &debugCb);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);
    if (!req.bodyData.empty()) debugText("> [body]\n" + req.bodyData + "\n");
  }

  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(hdrs);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &resp->newConnections);
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    resp->status = static_cast<int>(code);
  }
  if (debug_.enabled) {
    if (!resp->body.empty()) {
      debugText("< [body]\n" + resp->body + "\n");
    } else if (resp->bodyBytes > 0) {
      debugText("< [body streamed, " + std::to_string(resp->bodyBytes) + " bytes]\n");
    }
  }
  if (rc == CURLE_OK) return nullptr;
  if (t.callbackErr) return t.callbackErr;
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!detail.empty() && detail.back() == '\n') detail.pop_back();
  HttpTransportError::Kind kind = kindOf(rc);
  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    // The certificate check names the server it refused and libcurl's reason.
    detail = "certificate of " + originOf(req.url) + " not verified: " + detail;
  }
  if (t.headerTimedOut) {
    kind = HttpTransportError::Kind::kHeaderTimeout;
    detail = "timeout awaiting response headers";
  }
  if (t.stalled) {
    kind = HttpTransportError::Kind::kTimeout;
    detail = "no body data moved for " + std::to_string(settings_.stallTimeoutSec) + " seconds";
  }
  std::string msg = req.method + " \"" + req.url + "\": " + proxyRedactor_.text(detail);
  if (debug_.enabled) debugText("* request failed: " + msg + "\n");
  return std::make_shared<HttpTransportError>(kind, static_cast<int>(rc), msg);
}

}  // namespace bf
