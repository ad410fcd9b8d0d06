// The pool of libcurl easy handles of one HTTP client.
//
// Each easy handle keeps its own connection (libcurl's connection cache of the handle, limited
// to one connection by the transport settings); handles share only the DNS and TLS session
// caches, through the pool's CurlShare. acquire() hands a handle to exactly one request, so a
// handle and its connection are only ever used by one thread at a time. The lease gives it back
// when it goes out of scope.
//
// Reuse: acquire(origin) prefers the most recently returned idle handle of the same origin
// (scheme, host and port), whose connection is the likeliest to be alive; without one it takes
// the longest-idle handle of another origin (whose connection libcurl replaces), and only then
// creates a handle. Caps: at most maxIdle idle handles in all and maxIdlePerOrigin of one
// origin; a handle returned above a cap closes the longest-idle one (and its connection).
// Handles idle for longer than idleTimeout are closed at the pool's next acquire or return, so
// their connections do not linger. Idle connections are thus bounded in number and in age.
//
// Hand-over: with many requests to one origin in flight, the idle caps alone would make most
// requests open a connection while others close theirs a moment later. So a request that finds
// no idle handle of its origin, while at least maxIdlePerOrigin handles of that origin are in
// use and more of them than requests already waiting for one, waits for up to handoverWait; a
// handle of that origin given back meanwhile goes straight to the longest-waiting request,
// connection and all, without ever being idle. A request whose wait ends unserved goes on as
// without a wait (another origin's idle handle, or a new one). Fewer requests in flight than
// the per-origin cap never wait; a handoverWait of 0 never waits.
//
// Thread-safe. The pool must outlive its leases; it owns the share, which it destroys after the
// last idle handle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/platform/http/curl_handle.h"

namespace bf {

class HandlePool {
 public:
  using Clock = std::chrono::steady_clock;
  HandlePool(size_t maxIdle, size_t maxIdlePerOrigin, Clock::duration idleTimeout,
             Clock::duration handoverWait = Clock::duration::zero());
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  class Lease {
   public:
    Lease(HandlePool* pool, CurlEasy h, std::string origin)
        : pool_(pool), h_(std::move(h)), origin_(std::move(origin)) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), h_(std::move(o.h_)), origin_(std::move(o.origin_)) {
      o.pool_ = nullptr;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ && h_) pool_->giveBack(std::move(h_), std::move(origin_));
    }
    CURL* get() const { return h_.get(); }
    explicit operator bool() const { return static_cast<bool>(h_); }

   private:
    HandlePool* pool_;
    CurlEasy h_;
    std::string origin_;
  };

  // A handle in the state of curl_easy_reset (signals off), attached to the share, for a
  // request to origin (see originOf). May wait for a busy handle (see above). Null inside when
  // libcurl is out of memory.
  Lease acquire(std::string_view origin);

  size_t idleCount() const;
  // Requests waiting for a handle that is in use (for tests).
  size_t waitingCount() const;

 private:
  struct Idle {
    CurlEasy h;
    std::string origin;
    Clock::time_point since;
  };

  // A request waiting in acquire; lives on its stack and is only touched under mu_.
  struct Waiter {
    std::string_view origin;
    CurlEasy h;  // set by giveBack when it hands a handle over
    std::condition_variable handed;
  };

  void giveBack(CurlEasy h, std::string origin);
  // Moves the handles idle for too long into *expired (closed by the caller after unlocking).
  void takeExpiredLocked(Clock::time_point now, std::vector<Idle>* expired);
  // Waits for a handed-over handle when handles of origin are in use and not all of them are
  // promised to earlier waiters. Returns it, or an empty handle.
  CurlEasy waitForHandoverLocked(std::unique_lock<std::mutex>& lock, std::string_view origin);
  size_t waitersForLocked(std::string_view origin) const;

  const size_t maxIdle_;
  const size_t maxIdlePerOrigin_;
  const Clock::duration idleTimeout_;
  const Clock::duration handoverWait_;
  CurlShare share_;  // declared before idle_: destroyed after every idle handle
  mutable std::mutex mu_;
  std::vector<Idle> idle_;                        // longest idle first
  std::unordered_map<std::string, size_t> busy_;  // leased handles per origin (none: no entry)
  std::deque<Waiter*> waiters_;                   // longest waiting first
};

// The origin of a URL as the pool keys it: the lower-cased text before the path
// ("http://Host:9000/b/k?x" -> "http://host:9000"). Pure.
std::string originOf(std::string_view url);

}  // namespace bf
