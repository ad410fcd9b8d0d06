#include "src/platform/http/transport_settings.h"

#include <algorithm>

namespace bf {

void applyTransportSettings(CURL* h, const TransportSettings& s) {
  // Never raise SIGALRM/SIGPIPE from libcurl: the program is multi-threaded.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Object keys may hold "//", "./" or "../": send the path exactly as built.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // libcurl's connect time-out covers TCP and the TLS handshake together.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                   std::max(s.connectTimeoutSec, s.tlsHandshakeTimeoutSec));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, s.tcpKeepAliveSec);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, s.tcpKeepAliveSec);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, s.idleConnTimeoutSec);
  // Each pooled handle keeps the connection of its last request and no other, so the pool's
  // idle caps (all hosts and per host) are caps on idle connections too.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, s.expectContinueTimeoutMs);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, s.insecureTls ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, s.insecureTls ? 0L : 2L);
  if (!s.insecureTls) applyCaTrust(h, s.caTrust.get());
  // No overall time-out; redirects are not followed (stores answer, they do not redirect).
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
}

}  // namespace bf
