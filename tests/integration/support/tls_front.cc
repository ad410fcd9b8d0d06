#include "tests/integration/support/tls_front.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tests/integration/support/itest.h"

namespace bf::itest {
namespace {

constexpr int kHandshakeMs = 10000;

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Closes fd with a TCP reset instead of an orderly close.
void resetOnClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

TlsFront::TlsFront(const std::string& upstream, const std::string& certPem,
                   const std::string& keyPem) {
  if (!splitUpstream(upstream, &upstream_, &error_)) return;
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, certPem.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, keyPem.c_str(), SSL_FILETYPE_PEM) != 1) {
    char why[256];
    ERR_error_string_n(ERR_get_error(), why, sizeof why);
    error_ = "cannot set up TLS with " + certPem + " and " + keyPem + ": " + why;
    return;
  }
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  error_ = listenOnLoopback(&listen_, &port_);
  if (error_.empty()) error_ = waker_.open();
  if (!error_.empty()) return;
  try {
    acceptor_ = std::thread(&TlsFront::acceptLoop, this);
  } catch (const std::system_error& e) {
    error_ = std::string("cannot start the accepting thread: ") + e.what();
  }
}

TlsFront::~TlsFront() {
  waker_.wake();
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : workers_) t.join();
  SSL_CTX_free(ctx_);
}

std::string TlsFront::endpoint() const {
  if (!error_.empty()) return "";
  return "https://localhost:" + std::to_string(port_);
}

void TlsFront::acceptLoop() {
  while (waker_.waitReady(listen_.get(), POLLIN, -1)) {
    UniqueFd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) continue;
    try {
      workers_.emplace_back(&TlsFront::serve, this, std::move(c));
    } catch (const std::system_error&) {
      // No thread for this connection: it is closed unanswered.
    }
  }
}

void TlsFront::serve(UniqueFd client) {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr || !setNonBlocking(client.get()) || SSL_set_fd(ssl, client.get()) != 1) {
    SSL_free(ssl);
    return;
  }
  bool ready = false;
  for (;;) {
    const int r = SSL_accept(ssl);
    if (r == 1) {
      ready = true;
      break;
    }
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ && waker_.waitReady(client.get(), POLLIN, kHandshakeMs)) continue;
    if (e == SSL_ERROR_WANT_WRITE && waker_.waitReady(client.get(), POLLOUT, kHandshakeMs))
      continue;
    break;
  }
  ERR_clear_error();
  if (ready) {
    UniqueFd up = connectTo(upstream_);
    if (up && setNonBlocking(up.get())) relay(ssl, client.get(), up.get());
  }
  SSL_free(ssl);
}

void TlsFront::relay(SSL* ssl, int client, int up) {
  std::string toUp, toClient;  // bytes read from one side, not yet written to the other
  char buf[16384];
  for (;;) {
    // Everything the client sent that TLS has decrypted, as far as it goes now.
    for (;;) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        toUp.append(buf, static_cast<size_t>(n));
        continue;
      }
      const int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
      ERR_clear_error();
      return;  // the client closed or broke the connection: both sides end
    }
    while (!toUp.empty()) {
      const ssize_t k = ::send(up, toUp.data(), toUp.size(), MSG_NOSIGNAL);
      if (k > 0) {
        toUp.erase(0, static_cast<size_t>(k));
      } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        break;
      } else {
        resetOnClose(client);
        return;
      }
    }
    bool upEnded = false;
    for (;;) {
      const ssize_t k = ::recv(up, buf, sizeof buf, 0);
      if (k > 0) {
        toClient.append(buf, static_cast<size_t>(k));
        continue;
      }
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      if (k < 0) {
        // The upstream side was reset: so is the client's, once what came before is passed on.
        resetOnClose(client);
      }
      upEnded = true;
      break;
    }
    while (!toClient.empty()) {
      const int n = SSL_write(ssl, toClient.data(), static_cast<int>(toClient.size()));
      if (n > 0) {
        toClient.erase(0, static_cast<size_t>(n));
        continue;
      }
      const int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) break;
      ERR_clear_error();
      return;
    }
    // The upstream side ended: once its last bytes are out, the client's TCP connection closes
    // without a close_notify, as a connection cut in the middle of an answer does.
    if (upEnded && toClient.empty()) return;
    pollfd p[3] = {
        {client, static_cast<short>(POLLIN | (toClient.empty() ? 0 : POLLOUT)), 0},
        {up, static_cast<short>((upEnded ? 0 : POLLIN) | (toUp.empty() ? 0 : POLLOUT)), 0},
        {waker_.fd(), POLLIN, 0}};
    const int n = ::poll(p, 3, 1000);
    if (waker_.woken() || (n < 0 && errno != EINTR) || p[2].revents != 0) return;
  }
}

std::string faultEndpoint(const std::string& proxyEndpoint, std::unique_ptr<TlsFront>* front) {
  front->reset();
  if (!storesOverTls()) return proxyEndpoint;
  const std::string tls = storeEnv().storesDir + "/tls/";
  *front = std::make_unique<TlsFront>(proxyEndpoint, tls + "localhost.pem", tls + "localhost.key");
  EXPECT_EQ((*front)->error(), "");
  return (*front)->endpoint();
}

}  // namespace bf::itest
