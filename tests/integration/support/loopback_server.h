// What the test's own network servers (the fault proxy, the TLS front) share: an upstream
// "http://HOST:PORT" split into host and port, a listening socket on a free loopback port, a
// fresh connection to the upstream, and a wake pipe that ends every wait when the server stops.
//
// Thread-safety: Waker's waits and woken() are safe from any thread; wake() is called once, by
// the owner's destructor.
#pragma once

#include <atomic>
#include <string>

#include "src/util/unique_fd.h"

namespace bf::itest {

struct HostPort {
  std::string host, port;
};

// Splits "http://HOST:PORT[/...]"; false with *error set when there is no host and port.
bool splitUpstream(const std::string& url, HostPort* out, std::string* error);

// Listens on 127.0.0.1 at a free port. Returns the error text, empty on success.
std::string listenOnLoopback(UniqueFd* fd, int* port);

// A new connection to `to`; invalid when none can be made.
UniqueFd connectTo(const HostPort& to);

class Waker {
 public:
  // Makes the pipe. Returns the error text, empty on success.
  std::string open();
  // Ends every wait, now and later.
  void wake();
  bool woken() const { return woken_; }
  // The pipe's read end, for polls of one's own: readable once woken.
  int fd() const { return read_.get(); }
  // Waits until fd is ready for events. False on timeout (timeoutMs >= 0; -1 waits without
  // end), on wake, or when poll fails.
  bool waitReady(int fd, short events, int timeoutMs) const;

 private:
  UniqueFd read_, write_;
  std::atomic<bool> woken_{false};
};

}  // namespace bf::itest
