// Transport settings of one HTTP client (one store session), and how they map onto a libcurl
// easy handle. Plain value type; copy freely.
#pragma once

#include <curl/curl.h>

namespace bf {

struct TransportSettings {
  long connectTimeoutSec = 30;          // TCP connect (libcurl also counts the TLS handshake here)
  long tlsHandshakeTimeoutSec = 30;     // folded into the connect time-out: max of the two is used
  long tcpKeepAliveSec = 30;            // keep-alive idle time and probe interval
  long idleConnTimeoutSec = 90;         // idle connections older than this are not reused
  long maxIdleConns = 100;              // connections kept in the shared cache, all hosts
  long maxIdleConnsPerHost = 10;        // advisory: libcurl's easy interface has no per-host cap
  long expectContinueTimeoutMs = 1000;  // wait for "100 Continue" before sending the body
  long responseHeaderTimeoutSec = 120;  // 0 = none; measured from the end of the request
  bool insecureTls = false;             // skip server certificate and host name checks
};

// Applies the settings to a (freshly reset) easy handle: time-outs, keep-alive, TLS 1.2 minimum,
// certificate checks, no signals, request paths sent as given, proxies from the environment
// (libcurl's default: http_proxy, https_proxy, no_proxy).
void applyTransportSettings(CURL* h, const TransportSettings& s);

}  // namespace bf
