/*
 * Sends signed requests to the Azure blob service and turns the answers into results or errors.
 * Each operation here fills a Call with method, path, query and headers and gives it to execute,
 * which signs, sends, times and retries it and returns null only for a 2xx answer. The operation
 * then reads what it needs from that answer's headers or XML body. The calls share the
 * cancellation state, which execute looks at before, during and after each try and while waiting
 * between tries.
 */
#include "src/platform/azure/azure_context.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <random>

#include "src/platform/azure/blob_xml.h"
#include "src/platform/http/http_error.h"
#include "src/util/ascii.h"
#include "src/util/gofmt.h"

namespace bf::azure {

namespace {

using Clock = std::chrono::steady_clock;

// Returns a number from 0 up to but not including 1, used to vary the retry delay. The generator
// is thread_local because concurrent calls could not share one without a lock.
double jitter01() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// Accepts only text that is a number from its first to its last character: "12" passes, while "",
// "12 ", "+12" and a value too large for int64_t fail.
bool parseInt64(std::string_view v, int64_t* out) {
  if (v.empty()) return false;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), *out);
  return ec == std::errc() && p == v.data() + v.size();
}

// Only s is lowered, so prefix must be given in lower case or it can never match.
bool ciStartsWith(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// A header value or name that would break the request line structure.
bool unsafeHeaderText(std::string_view s) {
  // The length 3 is spelled out because a plain C string would end at the NUL and leave it out of
  // the search.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

// Entries are checked and appended one by one, so after a failure h may already hold the earlier
// ones; the list must then be thrown away, as the callers here do by returning. An empty value is
// accepted, an empty name is not.
Err AzureContext::metadataHeaders(const Metadata& md, HeaderList* h) {
  for (const auto& [name, value] : md) {
    if (name.empty() || unsafeHeaderText(name) || unsafeHeaderText(value) ||
        name.find_first_of(" \t:") != std::string::npos) {
      return std::make_shared<AzureError>(AzureError::Fields{
          "InvalidMetadata", "metadata entry cannot be sent as a header: " + goQuote(name), 0, ""});
    }
    h->emplace_back("x-ms-meta-" + name, value);
  }
  return nullptr;
}

// Private, and reached through create, which has already parsed the URL and decoded the key. The
// decoded key goes to key_ for signing.
AzureContext::AzureContext(ServiceUrl url, std::string account, AccountKey key,
                           const AzureOptions& opts)
    : url_(std::move(url)),
      account_(std::move(account)),
      key_(std::move(key)),
      retry_(opts.retry),
      cancel_(std::make_shared<CancelState>()) {
  HttpDebug dbg;
  dbg.enabled = opts.httpDebug;
  dbg.out = opts.debugOut;
  // The redactor is given both the header name and the key's Base64 text, so it must be set up
  // before dbg is moved into the client.
  dbg.redactor = Redactor({"Authorization"}, {opts.accountKey});
  http_ = std::make_unique<HttpClient>(opts.transport, std::move(dbg));
}

AzureContext::~AzureContext() { cancel(); }

// Checks the URL, the account name and the key in that order and reports the first failure; *out
// is assigned only when all three pass.
Err AzureContext::create(const AzureOptions& opts, std::shared_ptr<AzureContext>* out) {
  ServiceUrl url;
  if (Err e = ServiceUrl::parse(opts.serviceUrl, &url)) return e;
  if (opts.accountName.empty()) return newError("azure account name is empty");
  AccountKey key;
  if (Err e = AccountKey::decode(opts.accountKey, &key)) return e;
  // The constructor is private, so std::make_shared could not call it.
  out->reset(new AzureContext(std::move(url), opts.accountName, std::move(key), opts));
  return nullptr;
}

// The flag is set under the mutex so that a thread in pause cannot test it, find it false and then
// miss the notification before it starts to wait. The notification goes to all waiters, as many
// calls may be pausing at once.
void AzureContext::cancel() {
  {
    std::lock_guard<std::mutex> g(cancel_->mu);
    cancel_->cancelled = true;
  }
  cancel_->cv.notify_all();
}

// Reads the atomic flag without the mutex, as execute's abort check also does.
bool AzureContext::cancelled() const { return cancel_->cancelled.load(); }

bool AzureContext::pause(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lk(cancel_->mu);
  // wait_for returns the predicate's value, so the result is true after a full wait and false on
  // cancellation. A context cancelled beforehand returns false without sleeping.
  return !cancel_->cv.wait_for(lk, d, [&] { return cancel_->cancelled.load(); });
}

std::string AzureContext::blobUrl(const std::string& container, const std::string& blob) const {
  return url_.origin() + blobPath(url_, container, blob);
}

// Builds the AzureError for an answer outside 2xx. The code in the header takes precedence and the
// body's code only fills a gap, which matters for HEAD, whose answers carry no body.
Err AzureContext::errorFromResponse(const HttpResponse& resp) const {
  AzureError::Fields f;
  f.httpStatus = resp.status;
  f.serviceCode = resp.header("x-ms-error-code").value_or("");
  f.requestId = resp.header("x-ms-request-id").value_or("");
  ServiceErrorBody body;
  if (parseErrorBody(resp.body, &body)) {
    if (f.serviceCode.empty()) f.serviceCode = body.code;
    // The service appends RequestId and Time lines; the request id is kept separately.
    f.message = body.message.substr(0, body.message.find('\n'));
  }
  // The emulator (Azurite) refuses a block whose Content-MD5 differs from its bytes with
  // InvalidOperation and this message, where the service answers Md5Mismatch. Read as the
  // service's code, the refusal is retried and ends with the same status on both.
  if (f.serviceCode == "InvalidOperation" && f.message == "Provided contentMD5 doesn't match.") {
    // This must happen before the error is built, because execute passes the code found in that
    // error to shouldRetry.
    f.serviceCode = "Md5Mismatch";
  }
  return std::make_shared<AzureError>(std::move(f));
}

// Runs one Call to its end. Each pass builds, signs and sends a fresh request, then returns, or
// waits and goes round again. A cancelled context, a sink failure and an abort asked for by the
// caller end the call without another try.
Err AzureContext::execute(const Call& call, HttpResponse* resp) const {
  const std::string url = url_.origin() + call.path + queryString(call.query);
  // attempt counts from 0, so maxRetries 3 allows at most four tries, numbered 0 to 3.
  for (int attempt = 0;; ++attempt) {
    if (cancelled()) return std::make_shared<CancelledError>();

    // Rebuilt for each try, since the date, the perTry headers and therefore the signature change.
    HttpRequest req;
    req.method = call.method;
    req.url = url;
    req.headers = call.headers;
    // Runs before signing so that the headers it adds, such as a Range, are part of what is
    // signed.
    if (call.perTry) call.perTry(req.headers);
    req.headers.emplace_back("x-ms-date", formatHttpDate(std::chrono::system_clock::now()));
    req.headers.emplace_back("x-ms-version", kApiVersion);
    // An empty body still sends Content-Length: 0, which the PUT operations here without a payload
    // rely on.
    if (call.hasBody) {
      req.headers.emplace_back("Content-Length", std::to_string(call.body.size()));
      std::string_view body = call.body;
      req.bodyLength = static_cast<int64_t>(body.size());
      // Captures a view, not the bytes, so call.body has to stay alive until execute returns.
      req.bodyReader = [body](char* buf, size_t cap, int64_t pos, size_t* got) -> Err {
        // Both limits are clamped to the body: with 10 bytes, pos 8 and cap 4, from is 8 and n is
        // 2; at pos 10 n is 0, which ends the body.
        const size_t from = std::min(static_cast<size_t>(pos), body.size());
        const size_t n = std::min(cap, body.size() - from);
        std::memcpy(buf, body.data() + from, n);
        *got = n;
        return nullptr;
      };
    }
    // Signs the headers collected so far, so a header that must be signed has to be added above
    // this line. Authorization itself comes afterwards.
    SignRequest sr{call.method, account_, call.path, call.query, req.headers};
    req.headers.emplace_back("Authorization", authorizationValue(sr, key_));
    req.sink = call.sink;

    const bool timed = retry_.tryTimeout.count() > 0;
    // The deadline belongs to this try alone; the waits between tries do not count towards it.
    const Clock::time_point deadline = Clock::now() + retry_.tryTimeout;
    bool deadlineHit = false;
    bool abortedByCaller = false;
    const CancelState* cs = cancel_.get();
    // Tells the HTTP layer when to give up. The two flags record which condition fired, because
    // the resulting transport error has to be treated differently: a caller's abort is final, a
    // passed deadline may be retried.
    req.abortIf = [&, cs]() {
      if (cs->cancelled.load()) return true;
      if (call.abortIf && call.abortIf()) {
        abortedByCaller = true;
        return true;
      }
      if (timed && Clock::now() >= deadline) {
        deadlineHit = true;
        return true;
      }
      return false;
    };

    Err e = http_->perform(req, resp);
    // Cancellation is looked at before the result, so even a complete 2xx answer is reported as
    // CancelledError once the context is cancelled.
    if (cancelled()) return std::make_shared<CancelledError>();

    TryOutcome outcome;
    Err result;
    if (e) {
      const auto* te = findAs<HttpTransportError>(e);
      if (!te) return e;  // the sink's own failure
      if (abortedByCaller) return e;
      using Kind = HttpTransportError::Kind;
      // Connection failures, broken transfers and time-outs may pass; TLS failures and
      // malformed requests will not.
      outcome.transportError = deadlineHit || te->kind() == Kind::kConnect ||
                               te->kind() == Kind::kTimeout || te->kind() == Kind::kHeaderTimeout ||
                               te->kind() == Kind::kBroken;
      // Replaces the error of the aborted transfer with a time-out that names the request and the
      // limit, so the caller sees the real cause.
      if (deadlineHit) {
        result = std::make_shared<HttpTransportError>(
            HttpTransportError::Kind::kTimeout, static_cast<int>(CURLE_OPERATION_TIMEDOUT),
            call.method + " \"" + url + "\": try timed out after " +
                std::to_string(retry_.tryTimeout.count()) + " ms");
      } else {
        result = e;
      }
    } else if (resp->status >= 200 && resp->status < 300) {
      return nullptr;
    } else {
      // Anything outside 200 to 299 lands here, redirects included. errorFromResponse always makes
      // an AzureError, so the lookup on the next line finds one.
      result = errorFromResponse(*resp);
      const auto* ae = findAs<AzureError>(result);
      outcome.httpStatus = ae->httpStatus();
      outcome.serviceCode = ae->serviceCode();
    }
    // The last failure is returned unchanged, whether the tries are used up or the outcome is not
    // worth repeating.
    if (attempt >= retry_.maxRetries || !shouldRetry(outcome)) return result;
    // The delay is asked for by retry number counted from 1, so the wait after the first try
    // (attempt 0) is that of retry 1.
    std::chrono::milliseconds wait = backoffDelay(retry_, attempt + 1, jitter01());
    if (http_->debugEnabled()) {
      http_->debugText("* retry " + std::to_string(attempt + 1) + " in " +
                       std::to_string(wait.count()) + " ms after: " + result->text() + "\n");
    }
    // A cancellation during the wait ends the call here and not after the full delay.
    if (!pause(wait)) return std::make_shared<CancelledError>();
  }
}

// Fetches one page. An empty marker asks for the first page, and a maxResults of 0 or less is left
// out so that the service picks the page size.
Err AzureContext::listContainers(const std::string& prefix, const std::string& marker,
                                 int32_t maxResults, ContainerPage* out) const {
  Call call;
  call.method = "GET";
  call.path = url_.basePath + "/";
  call.query.emplace_back("comp", "list");
  if (!prefix.empty()) call.query.emplace_back("prefix", prefix);
  if (!marker.empty()) call.query.emplace_back("marker", marker);
  if (maxResults > 0) call.query.emplace_back("maxresults", std::to_string(maxResults));
  HttpResponse resp;
  if (Err e = execute(call, &resp)) return e;
  return parseContainerPage(resp.body, out);
}

// A container that already exists is not treated as success: the service's refusal comes back as
// an AzureError for the caller to judge.
Err AzureContext::createContainer(const std::string& container) const {
  Call call;
  call.method = "PUT";
  call.path = containerPath(url_, container);
  call.query.emplace_back("restype", "container");
  call.hasBody = true;
  HttpResponse resp;
  return execute(call, &resp);
}

Err AzureContext::deleteContainer(const std::string& container) const {
  Call call;
  call.method = "DELETE";
  call.path = containerPath(url_, container);
  call.query.emplace_back("restype", "container");
  HttpResponse resp;
  return execute(call, &resp);
}

// Uses HEAD, so the properties and metadata arrive in headers and no content is transferred.
Err AzureContext::getBlobProperties(const std::string& container, const std::string& blob,
                                    BlobProperties* out) const {
  Call call;
  call.method = "HEAD";
  call.path = blobPath(url_, container, blob);
  HttpResponse resp;
  if (Err e = execute(call, &resp)) return e;
  return propertiesFromResponse(resp, out);
}

// Fills a local value first, so a malformed answer leaves *out as it was. On success the headers
// are moved out of resp, which must not be asked for them afterwards.
Err AzureContext::propertiesFromResponse(HttpResponse& resp, BlobProperties* out) {
  BlobProperties p;
  // A missing header counts as length 0. On a ranged GET this header gives the length of the
  // range, not of the blob.
  std::string len = resp.header("Content-Length").value_or("0");
  if (!parseInt64(len, &p.contentLength)) {
    return newError("blob properties: invalid Content-Length " + len);
  }
  p.lastModified = resp.header("Last-Modified").value_or("");
  // A missing date is accepted and leaves lastModifiedTime at its default; only a date that is
  // present but unreadable is an error.
  if (!p.lastModified.empty() && !parseHttpDate(p.lastModified, &p.lastModifiedTime)) {
    return newError("blob properties: invalid Last-Modified " + p.lastModified);
  }
  p.etag = resp.header("ETag").value_or("");
  p.contentType = resp.header("Content-Type").value_or("");
  p.blobType = resp.header("x-ms-blob-type").value_or("");
  p.copyStatus = resp.header("x-ms-copy-status").value_or("");
  for (const auto& [name, value] : resp.headers) {
    // 10 is the length of "x-ms-meta-", so "X-Ms-Meta-Mtime" is stored as "mtime". Header names
    // ignore case, hence the lowering; of names equal apart from case the last one wins.
    if (ciStartsWith(name, "x-ms-meta-")) p.metadata[asciiLower(name.substr(10))] = value;
  }
  // Comes last because the lookups and the loop above still read these headers.
  p.headers = std::move(resp.headers);
  *out = std::move(p);
  return nullptr;
}

// The service replaces the whole set, so an entry left out of metadata is removed from the blob;
// to change one entry, pass the others along too.
Err AzureContext::setBlobMetadata(const std::string& container, const std::string& blob,
                                  const Metadata& metadata, const std::string& ifMatch,
                                  std::string* etag) const {
  // The value is copied into a header as it stands, so a line break in it would start a new header
  // line.
  if (unsafeHeaderText(ifMatch)) return newError("If-Match value has a line break");
  Call call;
  call.method = "PUT";
  call.path = blobPath(url_, container, blob);
  call.query.emplace_back("comp", "metadata");
  call.hasBody = true;
  if (!ifMatch.empty()) call.headers.emplace_back("If-Match", ifMatch);
  if (Err e = metadataHeaders(metadata, &call.headers)) return e;
  HttpResponse resp;
  if (Err e = execute(call, &resp)) return e;
  if (etag) *etag = resp.header("ETag").value_or("");
  return nullptr;
}

// Success means that the service accepted the copy, not that it is finished: copyStatus can still
// be "pending", and the caller has to follow it through the blob's properties.
Err AzureContext::startCopyFromUrl(const std::string& container, const std::string& blob,
                                   const std::string& sourceUrl, const Metadata& metadata,
                                   const std::string& sourceIfMatch,
                                   const std::optional<SysTime>& sourceIfUnmodifiedSince,
                                   CopyStart* out) const {
  if (unsafeHeaderText(sourceUrl)) return newError("copy source URL has a line break");
  if (unsafeHeaderText(sourceIfMatch)) return newError("source ETag has a line break");
  Call call;
  call.method = "PUT";
  call.path = blobPath(url_, container, blob);
  call.hasBody = true;
  call.headers.emplace_back("x-ms-copy-source", sourceUrl);
  if (!sourceIfMatch.empty()) call.headers.emplace_back("x-ms-source-if-match", sourceIfMatch);
  // An HTTP date carries whole seconds, so any fraction in the given time does not reach the
  // service.
  if (sourceIfUnmodifiedSince) {
    call.headers.emplace_back("x-ms-source-if-unmodified-since",
                              formatHttpDate(*sourceIfUnmodifiedSince));
  }
  if (Err e = metadataHeaders(metadata, &call.headers)) return e;
  HttpResponse resp;
  if (Err e = execute(call, &resp)) return e;
  CopyStart s;
  s.copyId = resp.header("x-ms-copy-id").value_or("");
  s.copyStatus = resp.header("x-ms-copy-status").value_or("");
  s.etag = resp.header("ETag").value_or("");
  // A caller that does not need the copy's id, status or ETag may pass null.
  if (out) *out = std::move(s);
  return nullptr;
}

Err AzureContext::deleteBlob(const std::string& container, const std::string& blob,
                             const std::string& ifMatch) const {
  if (unsafeHeaderText(ifMatch)) return newError("If-Match value has a line break");
  Call call;
  call.method = "DELETE";
  call.path = blobPath(url_, container, blob);
  // Without this header the delete applies to whatever version the blob has when the request
  // arrives.
  if (!ifMatch.empty()) call.headers.emplace_back("If-Match", ifMatch);
  HttpResponse resp;
  return execute(call, &resp);
}

// Fetches one page of the container. Empty or non-positive options are left out of the query, so
// default options ask for the first page of a flat listing.
Err AzureContext::listBlobs(const std::string& container, const ListBlobsOptions& opts,
                            BlobPage* out) const {
  Call call;
  call.method = "GET";
  call.path = containerPath(url_, container);
  // Names and values are added undecorated here; queryString receives them for the URL and the
  // signer receives the same list.
  call.query.emplace_back("restype", "container");
  call.query.emplace_back("comp", "list");
  if (!opts.prefix.empty()) call.query.emplace_back("prefix", opts.prefix);
  if (!opts.delimiter.empty()) call.query.emplace_back("delimiter", opts.delimiter);
  if (opts.maxResults > 0) call.query.emplace_back("maxresults", std::to_string(opts.maxResults));
  if (!opts.marker.empty()) call.query.emplace_back("marker", opts.marker);
  HttpResponse resp;
  if (Err e = execute(call, &resp)) return e;
  return parseBlobPage(resp.body, out);
}

}  // namespace bf::azure
