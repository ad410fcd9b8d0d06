#include "src/platform/http/transport_settings.h"

#include <algorithm>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace bf {
namespace {

bool cpuHasAesGcm() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
  const unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) != 0 && (caps & HWCAP_PMULL) != 0;
#else
  return false;
#endif
}

}  // namespace

TlsCipherOrder tlsCipherOrder(bool aesGcmInHardware) {
  // AES-128-GCM before AES-256-GCM (4 rounds fewer, the same hardware path), both before
  // ChaCha20-Poly1305 when the CPU has AES and carry-less multiply instructions; ChaCha20 first
  // otherwise, where it is the faster cipher. The TLS 1.2 list only orders the preferred
  // suites first; "DEFAULT" adds everything else OpenSSL offers, so no store is refused.
  if (aesGcmInHardware) {
    return {
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
        "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DEFAULT",
        "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"};
  }
  return {
      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:DEFAULT",
      "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384"};
}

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
  static const TlsCipherOrder order = tlsCipherOrder(cpuHasAesGcm());
  curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, order.tls12);
  curl_easy_setopt(h, CURLOPT_TLS13_CIPHERS, order.tls13);
  // No overall time-out; redirects are not followed (stores answer, they do not redirect).
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
}

}  // namespace bf
