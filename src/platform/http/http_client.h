// The HTTP client of one store session: transport settings, proxies from the environment (read
// once, at construction), a pool of easy handles that each keep their own connection, and the
// optional debug output.
//
// perform() runs one request on a pooled handle; any number of threads may call it at once: each
// request holds its own handle, and with it its connection, until it ends. Owns its handles; the
// debug sink must stay callable for the client's life, and no request may outlive the client.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "src/errors/error.h"
#include "src/platform/http/debug_redact.h"
#include "src/platform/http/handle_pool.h"
#include "src/platform/http/http_request.h"
#include "src/platform/http/proxy_env.h"
#include "src/platform/http/transport_settings.h"

namespace bf {

// Where debug text goes. Default: standard output, one write per call.
using DebugOut = std::function<void(const std::string& text)>;
void writeDebugToStdout(const std::string& text);

struct HttpDebug {
  bool enabled = false;
  DebugOut out;       // null: standard output
  Redactor redactor;  // header names and secrets never shown
};

class HttpClient {
 public:
  explicit HttpClient(TransportSettings settings, HttpDebug debug = {});
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Runs the request. Returns null when a complete HTTP answer arrived, whatever its status
  // (read resp->status). Returns an HttpTransportError when no complete answer arrived (resp
  // keeps what did arrive, e.g. status and bodyBytes of a body broken mid-way), or the error of
  // the request's reader or sink.
  Err perform(const HttpRequest& req, HttpResponse* resp) const;

  const TransportSettings& settings() const { return settings_; }
  bool debugEnabled() const { return debug_.enabled; }
  const Redactor& redactor() const { return debug_.redactor; }
  // Writes one text to the debug output (redacted), when debug is on.
  void debugText(const std::string& text) const;
  // One header line as the debug output shows it: the session's secret headers and
  // Proxy-Authorization replaced, secrets and proxy credentials removed.
  std::string redactHeaderLine(std::string_view line) const;
  // Idle pooled handles (each holds at most one idle connection).
  size_t idleHandles() const { return pool_.idleCount(); }

 private:
  TransportSettings settings_;
  HttpDebug debug_;
  mutable std::mutex debugMu_;
  ProxyEnv proxy_;
  Redactor proxyRedactor_;   // Proxy-Authorization and the credentials in the proxy URLs
  mutable HandlePool pool_;  // owns the handles and the DNS/TLS share they use
};

}  // namespace bf
