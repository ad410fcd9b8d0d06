#include "src/platform/s3/s3_client.h"

#include <charconv>
#include <random>
#include <thread>

#include "src/errors/store_errors.h"
#include "src/platform/http/http_error.h"
#include "src/platform/s3/part_math.h"
#include "src/platform/s3/s3_address.h"
#include "src/platform/s3/s3_retry.h"
#include "src/platform/s3/sigv4_signer.h"
#include "src/platform/version_pin.h"
#include "src/util/ascii.h"

namespace bf {
namespace {

double jitter() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

bool is2xx(int status) { return status >= 200 && status < 300; }

// An answer whose body cannot be placed in the object.
Err unexpectedAnswer(const HttpResponse& resp, std::string message) {
  S3Error::Fields f;
  f.code = "UnexpectedContentRange";
  f.message = std::move(message);
  f.httpStatus = resp.status;
  f.requestId = resp.header("x-amz-request-id").value_or("");
  return std::make_shared<S3Error>(std::move(f));
}

// The body of a 2xx answer to a GET sent with `range` must begin at the asked byte: a 206
// answer's Content-Range must start there, and a 200 answer (the whole object from byte 0) only
// serves a range that starts at 0. Anything else would put the body's bytes at wrong offsets.
// Ranges without a first byte (suffix ranges) are not checked.
Err answerStartError(const std::string& range, const HttpResponse& resp) {
  int64_t asked = 0;
  if (!range.empty()) {
    if (range.rfind("bytes=", 0) != 0) return nullptr;
    auto first = contentRangeFirst("bytes " + range.substr(6));
    if (!first) return nullptr;
    asked = *first;
  }
  std::optional<int64_t> start = 0;
  std::string cr = resp.header("Content-Range").value_or("");
  if (resp.status == 206) start = contentRangeFirst(cr);
  if (start && *start == asked) return nullptr;
  return unexpectedAnswer(resp, "the answer to Range \"" + range + "\" starts at " +
                                    (start ? "byte " + std::to_string(*start) : "\"" + cr + "\""));
}

// The object version a 2xx answer to a GET describes: its ETag, its Last-Modified and the
// object's size (the total of a 206 answer's Content-Range, or a 200 answer's length). A 206
// answer whose Content-Range is malformed or names another number of bytes than its body has is
// refused: its bytes could not be placed, nor the object's size known.
Err answerVersion(const HttpResponse& resp, ObjectVersion* v) {
  v->etag = resp.header("ETag").value_or("");
  v->lastModified = resp.header("Last-Modified").value_or("");
  v->size = -1;
  std::optional<int64_t> length;
  if (auto cl = resp.header("Content-Length")) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    if (ec == std::errc() && p == cl->data() + cl->size() && n >= 0) length = n;
  }
  if (resp.status != 206) {
    v->size = length.value_or(-1);
    return nullptr;
  }
  const std::string text = resp.header("Content-Range").value_or("");
  const std::optional<ContentRange> cr = parseContentRange(text);
  if (!cr || (length && *length != cr->length())) {
    return unexpectedAnswer(resp, "the answer's Content-Range \"" + text +
                                      "\" does not describe its body of " +
                                      (length ? std::to_string(*length) : "unknown") + " bytes");
  }
  v->size = cr->total.value_or(-1);
  return nullptr;
}

}  // namespace

Err S3Client::create(S3Options o, std::shared_ptr<S3Client>* out) {
  std::string ep = o.endpoint;
  if (ep.find("://") == std::string::npos) ep = "https://" + ep;
  size_t sep = ep.find("://");
  const std::string scheme = asciiLower(std::string_view(ep).substr(0, sep));
  std::string rest = ep.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  std::string base = slash == std::string::npos ? "" : rest.substr(slash);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if ((scheme != "http" && scheme != "https") || hostPort.empty() ||
      hostPort.find_first_of("?#@ ") != std::string::npos) {
    return newError("invalid endpoint \"" + o.endpoint + "\"");
  }
  auto c = std::shared_ptr<S3Client>(new S3Client(std::move(o)));
  c->scheme_ = scheme;
  c->hostPort_ = hostPort;
  c->basePath_ = base;
  *out = std::move(c);
  return nullptr;
}

S3Client::S3Client(S3Options o) : opts_(std::move(o)) {
  std::vector<std::string> secrets;
  switch (credentialsModeFor(opts_.accessKey, opts_.secretKey)) {
    case CredentialsMode::kDefaultChain:
      creds_ = makeDefaultChainProvider();
      break;
    case CredentialsMode::kAnonymous:
      creds_ = makeAnonymousProvider();
      break;
    case CredentialsMode::kStatic:
      creds_ = makeStaticProvider(opts_.accessKey, opts_.secretKey, opts_.sessionToken);
      secrets = {opts_.secretKey, opts_.sessionToken};
      break;
  }
  TransportSettings ts;
  ts.insecureTls = opts_.insecureTls;
  ts.caTrust = opts_.caTrust;
  ts.responseHeaderTimeoutSec = opts_.responseHeaderTimeoutSec;
  HttpDebug dbg;
  dbg.enabled = opts_.httpDebug;
  dbg.out = opts_.debugOut;
  dbg.redactor = Redactor({"Authorization", "X-Amz-Security-Token",
                           "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key",
                           "X-Amz-Server-Side-Encryption-Customer-Key"},
                          std::move(secrets));
  http_ = std::make_unique<HttpClient>(ts, std::move(dbg));
}

long S3Client::connectionsOpened() const {
  std::lock_guard<std::mutex> g(statsMu_);
  return connections_;
}

std::string S3Client::url(const std::string& host, const std::string& path, const Call& call,
                          std::string* query) const {
  query->clear();
  for (const auto& [k, v] : call.query) {
    if (!query->empty()) *query += '&';
    *query += s3EscapeQuery(k);
    if (!v.empty()) *query += "=" + s3EscapeQuery(v);
  }
  return scheme_ + "://" + host + path + (query->empty() ? "" : "?" + *query);
}

Err S3Client::sendOnce(const Call& call, const Credentials& creds, HttpResponse* resp) {
  std::string host, path, query;
  if (Err e = s3RequestTarget({hostPort_, basePath_, opts_.virtualHostedStyle}, call.bucket,
                              call.key, &host, &path)) {
    return e;
  }
  HttpRequest req;
  req.method = call.method;
  req.url = url(host, path, call, &query);
  req.headers.emplace_back("Host", host);
  for (const auto& h : call.headers) req.headers.push_back(h);
  if (!creds.anonymous) {
    SigV4Request sr;
    sr.method = call.method;
    sr.path = path;
    sr.query = query;
    sr.payloadHash = call.bodySource         ? std::string(kUnsignedPayload)
                     : call.bodyData.empty() ? std::string(kEmptySha256)
                                             : sha256Hex(call.bodyData);
    req.headers.emplace_back("X-Amz-Content-Sha256", sr.payloadHash);
    sr.headers = std::move(req.headers);
    SigV4Keys keys{creds.accessKey, creds.secretKey, creds.sessionToken};
    signV4(&sr, keys, opts_.region, "s3",
           opts_.clock ? opts_.clock() : std::chrono::system_clock::now(), &signingKeys_);
    req.headers = std::move(sr.headers);
  }
  if (call.bodySource) {
    req.bodyLength = call.bodyLength;
    BodySource* src = call.bodySource;
    int64_t base = call.bodyOffset, len = call.bodyLength;
    req.bodyReader = [src, base, len](char* buf, size_t cap, int64_t pos, size_t* got) -> Err {
      int64_t left = len - pos;
      if (left <= 0) {
        *got = 0;
        return nullptr;
      }
      size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(cap)));
      size_t n = 0;
      if (Err e = src->ReadAt(buf, want, base + pos, &n)) return e;
      if (n == 0) return newError("body ended " + std::to_string(left) + " bytes early");
      *got = n;
      return nullptr;
    };
  } else {
    req.bodyData = call.bodyData;
  }
  req.sink = call.sink;
  Err e = http_->perform(req, resp);
  std::lock_guard<std::mutex> g(statsMu_);
  connections_ += resp->newConnections;
  return e;
}

void S3Client::waitBeforeRetry(int attempt) {
  auto d = retryDelay(attempt, jitter());
  if (opts_.sleep) {
    opts_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

Err S3Client::execute(const Call& call, HttpResponse* resp) {
  Credentials creds;
  if (Err e = creds_->retrieve(&creds)) return e;
  for (int attempt = 0;; ++attempt) {
    Err failure = sendOnce(call, creds, resp);
    if (!failure && is2xx(resp->status)) return nullptr;
    if (!failure) failure = s3ErrorFromResponse(*resp, call.bucket, opts_.region);
    // Bytes already given to a sink cannot be taken back: such a call is not sent again here.
    bool bodyStarted = call.sink && is2xx(resp->status) && resp->bodyBytes > 0;
    if (attempt < opts_.maxRetries && !bodyStarted && isRetryableFailure(failure)) {
      if (http_->debugEnabled()) {
        http_->debugText("* retry " + std::to_string(attempt + 1) + " of " +
                         std::to_string(opts_.maxRetries) + " after: " + failure->text() + "\n");
      }
      waitBeforeRetry(attempt);
      continue;
    }
    return s3ErrorFromTransport(failure);
  }
}

Err S3Client::getObject(const GetObjectInput& in, const BodySink& sink, ObjectInfo* out,
                        int64_t* delivered) {
  Credentials creds;
  if (Err e = creds_->retrieve(&creds)) return e;
  int64_t got = 0;
  if (delivered) *delivered = 0;
  bool haveInfo = false;
  std::string range = in.range;
  // Every answer must be of one version: the download's, or this GET's own first answer's, so
  // that a resumed body continues the version it began with even where a store ignores If-Match.
  VersionPin ownPin;
  VersionPin& pin = in.pin ? *in.pin : ownPin;
  Err sinkErr;
  // Checks an answer's version before any of its bytes reaches the sink.
  auto admit = [&](const HttpResponse& resp) -> Err {
    ObjectVersion v;
    if (Err e = answerVersion(resp, &v)) return e;
    return pin.admit(v);
  };
  for (int attempt = 0;; ++attempt) {
    const int64_t gotBefore = got;
    Call call;
    call.bucket = in.bucket;
    call.key = in.key;
    if (!range.empty()) call.headers.emplace_back("Range", range);
    if (in.ifModifiedSince)
      call.headers.emplace_back("If-Modified-Since", formatHttpDate(*in.ifModifiedSince));
    const std::string pinnedEtag = pin.etag();
    if (!pinnedEtag.empty()) call.headers.emplace_back("If-Match", pinnedEtag);
    // The answer's headers are complete before its first body byte arrives, so the start of
    // the body and its version are checked before anything reaches the sink.
    HttpResponse resp;
    bool startChecked = false;
    call.sink = [&](const char* d, size_t n) -> Err {
      if (!startChecked) {
        startChecked = true;
        if (Err e = answerStartError(range, resp)) {
          sinkErr = e;
          return e;
        }
        if (Err e = admit(resp)) {
          sinkErr = e;
          return e;
        }
        // The answer that delivers the first bytes describes them; the sink may read it
        // from its first call on.
        if (!haveInfo || gotBefore == 0) {
          haveInfo = true;
          *out = ObjectInfo{};
          objectInfoFromHeaders(resp.headers, out);
        }
      }
      if (Err e = sink(d, n)) {
        sinkErr = e;
        return e;
      }
      got += static_cast<int64_t>(n);
      if (delivered) *delivered = got;
      return nullptr;
    };
    Err failure = sendOnce(call, creds, &resp);
    if (sinkErr) return sinkErr;
    // A complete answer without body bytes (an empty object) is of the version too.
    if (!failure && is2xx(resp.status) && !startChecked) {
      if (Err e = admit(resp)) return e;
    }
    // The answer that delivers the first bytes describes them: one that broke off before any
    // byte arrived may belong to a version replaced since.
    if (is2xx(resp.status) && (!haveInfo || gotBefore == 0)) {
      haveInfo = true;
      *out = ObjectInfo{};
      objectInfoFromHeaders(resp.headers, out);
    }
    if (!failure && is2xx(resp.status)) return nullptr;
    // Every byte the first answer announced arrived; only the connection's end failed.
    if (failure && haveInfo && out->contentLength >= 0 && got >= out->contentLength) {
      return nullptr;
    }
    if (!failure) failure = s3ErrorFromResponse(resp, in.bucket, opts_.region);
    if (attempt < opts_.maxRetries && isRetryableFailure(failure)) {
      if (got > 0) {
        auto next = resumeRange(in.range, got);
        if (!next) return s3ErrorFromTransport(failure);
        range = *next;
      }
      if (http_->debugEnabled()) {
        http_->debugText("* retry " + std::to_string(attempt + 1) + " of " +
                         std::to_string(opts_.maxRetries) + " from byte " + std::to_string(got) +
                         " after: " + failure->text() + "\n");
      }
      waitBeforeRetry(attempt);
      continue;
    }
    return s3ErrorFromTransport(failure);
  }
}

}  // namespace bf
