// The pool of libcurl easy handles of one HTTP client.
//
// Each easy handle keeps its own connection (libcurl's connection cache of the handle, limited
// to one connection by the transport settings); handles share only the DNS and TLS session
// caches, through the pool's CurlShare. acquire() hands a handle to exactly one request, so a
// handle and its connection are only ever used by one thread at a time. The lease gives it back
// when it goes out of scope.
//
// In use: at most maxActivePerOrigin leases of one origin (scheme, host and port) are out at a
// time, maxActivePerTlsOrigin of an HTTPS origin (0: as for any origin); acquire() waits for one
// to come back beyond that (0: no limit). An HTTPS origin may have a lower cap: each of its
// connections costs a handshake on both ends (a key exchange even when the session is resumed),
// so a burst is better served by fewer connections, each serving more requests. A burst of requests
// thus shares a bounded set of connections instead of opening one each, only to close most of
// them again at the idle caps below. A request holds its lease for one exchange and never asks
// for a second one meanwhile, so the waits always end.
//
// Reuse: acquire(origin) prefers the most recently returned idle handle of the same origin,
// whose connection is the likeliest to be alive; without one it takes the longest-idle handle
// of another origin (whose connection libcurl replaces), and only then creates a handle. Caps:
// at most maxIdle idle handles in all and maxIdlePerOrigin of one origin; a handle returned
// above a cap closes the longest-idle one (and its connection). Handles idle for longer than
// idleTimeout are closed at the pool's next acquire or return, so their connections do not
// linger. Idle connections are thus bounded in number and in age.
//
// First handshake: the handles share the TLS session cache, but a burst that opens many
// connections to a new HTTPS origin at once would make every one of them a full handshake, as
// none has a session to resume yet. So the first lease of an HTTPS origin leads: other leases of
// that origin wait in acquire() until the leader has an answer (its handshake is done and the
// session stored), and then resume that session. A leader that ends without an answer, or a wait
// longer than firstHandshakeWait, opens the origin all the same: the gate only orders work, it
// never holds a request back for a failed or slow peer more than once.
//
// Handshakes in flight: once an HTTPS origin is open, at most maxConnecting leases of it set up
// a connection at a time (a lease without an idle handle of its origin). Another one waits until
// a handle of its origin comes back, which it takes with its live connection, or until one of
// the handshakes is done (the lease's first answer, or its end). A burst thus grows the origin's
// connections as far as its requests need them rather than opening one per waiting request at
// once: every connection is a handshake, and a server resumes fewer of many simultaneous ones.
// The same bound as above (firstHandshakeWait) caps each wait.
//
// Thread-safe. The pool must outlive its leases; it owns the share, which it destroys after the
// last idle handle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
             size_t maxActivePerOrigin = 0,
             Clock::duration firstHandshakeWait = std::chrono::seconds(5),
             size_t maxConnecting = kDefaultMaxConnecting, size_t maxActivePerTlsOrigin = 0);
  // Handshakes in flight per open HTTPS origin (see the class comment; 0: no limit).
  static constexpr size_t kDefaultMaxConnecting = 4;
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  class Lease {
   public:
    Lease(HandlePool* pool, CurlEasy h, std::string origin, bool leader = false,
          bool connecting = false)
        : pool_(pool),
          h_(std::move(h)),
          origin_(std::move(origin)),
          leader_(leader),
          connecting_(connecting) {}
    Lease(Lease&& o) noexcept
        : pool_(o.pool_),
          h_(std::move(o.h_)),
          origin_(std::move(o.origin_)),
          leader_(o.leader_),
          connecting_(o.connecting_) {
      o.pool_ = nullptr;
      o.leader_ = false;
      o.connecting_ = false;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_) pool_->giveBack(std::move(h_), std::move(origin_), leader_, connecting_);
    }
    CURL* get() const { return h_.get(); }
    explicit operator bool() const { return static_cast<bool>(h_); }
    // Whether this lease holds its origin's first handshake (see the class comment).
    bool leads() const { return leader_; }
    // Whether this lease holds one of its origin's handshakes in flight.
    bool connecting() const { return connecting_; }
    // The request has its first answer (a status line): the connection is set up, and the
    // TLS session is in the shared cache. A leader lets the origin's waiting leases go; a
    // lease that was setting up a connection lets the next one start its handshake.
    void answered() {
      if (!leader_ && !connecting_) return;
      pool_->handshakeDone(origin_, leader_);
      leader_ = false;
      connecting_ = false;
    }

   private:
    HandlePool* pool_;
    CurlEasy h_;
    std::string origin_;
    bool leader_;
    bool connecting_;
  };

  // A handle in the state of curl_easy_reset (with signals off), attached to the share, for a
  // request to origin (see originOf); waits while maxActivePerOrigin leases of origin are out.
  // Null inside when libcurl is out of memory.
  Lease acquire(std::string_view origin);

  size_t idleCount() const;
  // Leases of origin that are out now.
  size_t activeCount(std::string_view origin) const;

 private:
  struct Idle {
    CurlEasy h;
    std::string origin;
    Clock::time_point since;
  };

  // Leases of one origin that are out, and the requests waiting for one of them.
  struct Active {
    size_t leases = 0;
    size_t waiting = 0;
    std::condition_variable returned;
  };

  // An HTTPS origin's handshakes: the first one (none yet, one lease leading it, or done:
  // open), and the leases setting up a connection once it is open.
  struct FirstHandshake {
    bool open = false;
    bool leading = false;
    size_t connecting = 0;  // leases that hold a handshake slot
    size_t waiting = 0;     // leases waiting for a slot or a handle of the origin
    std::condition_variable done;
  };

  // Takes a lease slot of origin, waiting for one when the origin is at its cap.
  void takeSlot(std::unique_lock<std::mutex>& lock, const std::string& origin);
  // For an HTTPS origin that is not open yet: true when the caller leads its first handshake;
  // else waits (at most firstHandshakeWait) until the leader has opened it.
  bool awaitFirstHandshake(std::unique_lock<std::mutex>& lock, const std::string& origin);
  // Opens origin for every lease (the leader's answer, or its end without one).
  void openOriginLocked(const std::string& origin);
  // A lease's handshake is done (its first answer): opens the origin for a leader, gives a
  // handshake slot back otherwise.
  void handshakeDone(const std::string& origin, bool leader);
  // Without an idle handle of an open HTTPS origin: waits while maxConnecting leases of it set
  // up connections and none of its handles is idle. Returns true when the caller is to set up
  // a connection (holding a slot), false when an idle handle of the origin is there for it.
  bool awaitHandshakeSlot(std::unique_lock<std::mutex>& lock, const std::string& origin);
  // Wake-ups reach one waiting lease at a time (a returned handle or a freed slot serves one);
  // a lease that has taken what woke it wakes the next when a slot or a handle of its origin is
  // still there, so that none waits for its bound while it could go.
  void passWakeUpLocked(const std::string& origin);
  // The newest idle handle of origin, or idle_.end().
  std::vector<Idle>::iterator newestIdleOf(const std::string& origin);
  // Gives the slot back; an empty h (libcurl refused a handle) only gives the slot back. A
  // leader that had no answer opens its origin; a lease that was connecting frees its slot.
  void giveBack(CurlEasy h, std::string origin, bool leader, bool connecting);
  // Moves the handles idle for too long into *expired (closed by the caller after unlocking).
  void takeExpiredLocked(Clock::time_point now, std::vector<Idle>* expired);

  const size_t maxIdle_;
  const size_t maxIdlePerOrigin_;
  const Clock::duration idleTimeout_;
  const size_t maxActivePerOrigin_;
  const size_t maxActivePerTlsOrigin_;
  const Clock::duration firstHandshakeWait_;
  const size_t maxConnecting_;
  CurlShare share_;  // declared before idle_: destroyed after every idle handle
  mutable std::mutex mu_;
  std::vector<Idle> idle_;  // longest idle first
  // Origins with leases out or requests waiting; an entry goes when both reach 0.
  std::unordered_map<std::string, Active> active_;
  // HTTPS origins seen by acquire(); an entry stays (one per origin the client talks to).
  std::unordered_map<std::string, FirstHandshake> handshakes_;
};

// The origin of a URL as the pool keys it: the lower-cased text before the path
// ("http://Host:9000/b/k?x" -> "http://host:9000"). Pure.
std::string originOf(std::string_view url);

}  // namespace bf
