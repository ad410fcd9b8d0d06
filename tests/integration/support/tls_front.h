// A TLS front for store tests: it listens on a free 127.0.0.1 port inside the test process,
// ends TLS with the run's server certificate (tests/stores/up.sh: "localhost", "127.0.0.1"),
// and relays the bytes both ways over a fresh plain connection to one upstream endpoint per
// accepted connection. Put before a FaultProxy, it carries the proxy's faults onto TLS: when
// the proxy closes its side, the front closes the client's TCP connection without a TLS
// close_notify (a connection cut in the middle of a record stream); when the proxy resets its
// side, the front resets the client's.
//
// Threads: one accepting thread and one thread per accepted connection, all joined by the
// destructor, which first wakes every wait. Public members are safe from any thread.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/util/unique_fd.h"
#include "tests/integration/support/loopback_server.h"

namespace bf::itest {

class TlsFront {
 public:
  // upstream: "http://HOST:PORT"; certPem and keyPem: the server certificate and its key. When
  // the front cannot start, error() says why and endpoint() is empty.
  TlsFront(const std::string& upstream, const std::string& certPem, const std::string& keyPem);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  const std::string& error() const { return error_; }
  // "https://localhost:PORT".
  std::string endpoint() const;

 private:
  void acceptLoop();
  void serve(UniqueFd client);
  // Relays between the TLS client and the upstream connection until either side ends.
  void relay(SSL* ssl, int client, int up);

  std::string error_;
  HostPort upstream_;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  UniqueFd listen_;
  Waker waker_;                       // woken by the destructor: every wait ends
  std::vector<std::thread> workers_;  // touched only by the accepting thread until it is joined
  std::thread acceptor_;
};

// Where a test's fault proxy is reached from: its own endpoint, or, when the tests run over TLS
// (BF_STORES_OVER_TLS=1), a TLS front before it that holds the run's server certificate; *front
// keeps that front until the test drops it.
std::string faultEndpoint(const std::string& proxyEndpoint, std::unique_ptr<TlsFront>* front);

}  // namespace bf::itest
