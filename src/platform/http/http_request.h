// One HTTP request and its response, as the store clients build and read them.
//
// A request is a plain value filled by one caller and read by HttpClient::perform on the calling
// thread; the callbacks are called on that thread only, during perform. Not shared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/errors/error.h"

namespace bf {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup of the first header with this name.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name);

// Fills buf with up to cap bytes of the request body from byte `offset` on; sets *got (0 only at
// the end). The same bytes may be asked for again: a body is sent anew from its start when the
// reused connection it went out on turns out to be closed. An error stops the request and is
// what perform returns.
using BodyReader = std::function<Err(char* buf, size_t cap, int64_t offset, size_t* got)>;
// Receives the body of a 2xx response in order. An error stops the request and is what perform
// returns.
using BodySink = std::function<Err(const char* data, size_t n)>;

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, PUT, POST, DELETE, ...
  std::string url;             // sent as given (no path normalisation)
  HeaderList headers;          // sent in this order; libcurl adds Host (and Content-Length)

  // Body: either bodyData (memory), or bodyReader with bodyLength bytes. With neither, PUT and
  // POST send an empty body with "Content-Length: 0"; other methods send none.
  std::string bodyData;
  BodyReader bodyReader;
  int64_t bodyLength = 0;  // used with bodyReader

  // Body of a 2xx answer goes to sink when set, else into HttpResponse::body. The body of any
  // other answer always goes into HttpResponse::body (capped), so errors can be parsed.
  BodySink sink;

  // Polled while the request runs (about once a second while idle, more often while data
  // flows); returning true aborts it, and perform returns an HttpTransportError (kOther).
  // Callers use it for cancellation and per-try deadlines.
  std::function<bool()> abortIf;
};

struct HttpResponse {
  int status = 0;           // final status; 0 when no status line arrived
  HeaderList headers;       // headers of the final answer, names as received
  std::string body;         // memory body (see HttpRequest::sink)
  int64_t bodyBytes = 0;    // body bytes received (to memory or sink)
  long newConnections = 0;  // connections opened for this request (0 = reused one)

  std::optional<std::string> header(std::string_view name) const {
    return findHeader(headers, name);
  }
};

}  // namespace bf
