// Transport settings of one HTTP client (one store session), and how they map onto a libcurl
// easy handle. Plain value type; copy freely.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "src/platform/http/ca_trust.h"

namespace bf {

struct TransportSettings {
  long connectTimeoutSec = 30;          // TCP connect (libcurl also counts the TLS handshake here)
  long tlsHandshakeTimeoutSec = 30;     // folded into the connect time-out: max of the two is used
  long tcpKeepAliveSec = 30;            // keep-alive idle time and probe interval
  long idleConnTimeoutSec = 90;         // idle connections older than this are closed
  long maxIdleConns = 100;              // idle connections kept, all hosts (handle pool cap)
  long maxIdleConnsPerHost = 10;        // idle connections kept per scheme, host and port
  long maxConnsPerHost = 64;            // connections in use at once per scheme, host and port;
                                        // a request beyond waits for one (0 = no limit)
  long maxConnsPerTlsHost = 32;         // the same for an HTTPS origin, whose every connection
                                        // costs a handshake on both ends (0 = as above)
  long expectContinueTimeoutMs = 1000;  // wait for "100 Continue" before sending the body
  long responseHeaderTimeoutSec = 120;  // 0 = none; measured from the end of the request
  long stallTimeoutSec = 120;           // a body that moves no byte for this long fails; 0 = never
  bool insecureTls = false;             // skip server certificate and host name checks
  // The authorities that certificates are checked against, one store shared by every
  // connection (null: libcurl loads its default bundle for each new connection). Immutable.
  std::shared_ptr<const CaTrust> caTrust;
};

// The cipher suites offered, most preferred first: OpenSSL cipher lists for TLS 1.2 and for
// TLS 1.3. Static texts.
struct TlsCipherOrder {
  const char* tls12;
  const char* tls13;
};

// AES-GCM first when the CPU has instructions for it, ChaCha20-Poly1305 first otherwise. Pure.
TlsCipherOrder tlsCipherOrder(bool aesGcmInHardware);

// Applies the settings to a (freshly reset) easy handle: time-outs, keep-alive, TLS 1.2 minimum
// (TLS 1.3 where the server offers it), the cipher order for this CPU, certificate checks against
// the shared authorities, no signals, request paths sent as given, one cached
// connection per handle (the handle pool's caps then bound the idle connections). Proxies are set
// by applyProxy.
void applyTransportSettings(CURL* h, const TransportSettings& s);

}  // namespace bf
