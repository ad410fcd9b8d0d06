#include "src/platform/http/handle_pool.h"

#include <algorithm>
#include <iterator>

#include "src/util/ascii.h"

namespace bf {

HandlePool::HandlePool(size_t maxIdle, size_t maxIdlePerOrigin, Clock::duration idleTimeout,
                       size_t maxActivePerOrigin, Clock::duration firstHandshakeWait,
                       size_t maxConnecting, size_t maxActivePerTlsOrigin)
    : maxIdle_(maxIdle),
      maxIdlePerOrigin_(maxIdlePerOrigin),
      idleTimeout_(idleTimeout),
      maxActivePerOrigin_(maxActivePerOrigin),
      maxActivePerTlsOrigin_(maxActivePerTlsOrigin != 0 ? maxActivePerTlsOrigin
                                                        : maxActivePerOrigin),
      firstHandshakeWait_(firstHandshakeWait),
      maxConnecting_(maxConnecting) {}

HandlePool::~HandlePool() {
  // Explicit, so the order does not hang on member order alone: handles first, share last.
  std::lock_guard<std::mutex> g(mu_);
  idle_.clear();
}

void HandlePool::takeExpiredLocked(Clock::time_point now, std::vector<Idle>* expired) {
  // idle_ is in return order, so the expired handles are a prefix.
  auto end = idle_.begin();
  while (end != idle_.end() && now - end->since >= idleTimeout_) ++end;
  std::move(idle_.begin(), end, std::back_inserter(*expired));
  idle_.erase(idle_.begin(), end);
}

void HandlePool::takeSlot(std::unique_lock<std::mutex>& lock, const std::string& origin) {
  // Entries of an unordered_map keep their address when others are added, so the reference
  // stays good while the lock is released inside wait().
  Active& a = active_[origin];
  const size_t cap =
      origin.rfind("https://", 0) == 0 ? maxActivePerTlsOrigin_ : maxActivePerOrigin_;
  if (cap != 0 && a.leases >= cap) {
    ++a.waiting;
    a.returned.wait(lock, [&] { return a.leases < cap; });
    --a.waiting;
  }
  ++a.leases;
}

bool HandlePool::awaitFirstHandshake(std::unique_lock<std::mutex>& lock,
                                     const std::string& origin) {
  if (origin.rfind("https://", 0) != 0) return false;
  // Entries of an unordered_map keep their address, also while wait_for releases the lock.
  FirstHandshake& f = handshakes_[origin];
  if (f.open) return false;
  if (!f.leading) {
    f.leading = true;
    return true;
  }
  if (!f.done.wait_for(lock, firstHandshakeWait_, [&] { return f.open; })) {
    // The leader is slow: go on without its session rather than wait longer, and let every
    // later lease go too.
    openOriginLocked(origin);
  }
  return false;
}

void HandlePool::openOriginLocked(const std::string& origin) {
  auto it = handshakes_.find(origin);
  if (it == handshakes_.end() || it->second.open) return;
  it->second.open = true;
  it->second.leading = false;
  it->second.done.notify_all();
}

void HandlePool::handshakeDone(const std::string& origin, bool leader) {
  std::lock_guard<std::mutex> g(mu_);
  if (leader) {
    openOriginLocked(origin);
    return;
  }
  auto it = handshakes_.find(origin);
  if (it == handshakes_.end() || it->second.connecting == 0) return;
  --it->second.connecting;
  // One waiting lease can take the slot; it wakes the next if more is free (see below).
  if (it->second.waiting > 0) it->second.done.notify_one();
}

void HandlePool::passWakeUpLocked(const std::string& origin) {
  auto hs = handshakes_.find(origin);
  if (hs == handshakes_.end() || hs->second.waiting == 0) return;
  if (hs->second.connecting < maxConnecting_ || newestIdleOf(origin) != idle_.end()) {
    hs->second.done.notify_one();
  }
}

std::vector<HandlePool::Idle>::iterator HandlePool::newestIdleOf(const std::string& origin) {
  auto it =
      std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& i) { return i.origin == origin; });
  return it != idle_.rend() ? std::prev(it.base()) : idle_.end();
}

bool HandlePool::awaitHandshakeSlot(std::unique_lock<std::mutex>& lock, const std::string& origin) {
  if (maxConnecting_ == 0) return false;
  auto hs = handshakes_.find(origin);
  if (hs == handshakes_.end() || !hs->second.open) return false;
  // Entries of an unordered_map keep their address, also while wait_for releases the lock.
  FirstHandshake& f = hs->second;
  auto ready = [&] { return f.connecting < maxConnecting_ || newestIdleOf(origin) != idle_.end(); };
  ++f.waiting;
  const bool inTime = f.done.wait_for(lock, firstHandshakeWait_, ready);
  --f.waiting;
  if (inTime && newestIdleOf(origin) != idle_.end()) return false;
  // A slot, or the wait bound: set the connection up (a late one holds a slot all the same, so
  // that the count stays the number of handshakes in flight).
  ++f.connecting;
  return true;
}

HandlePool::Lease HandlePool::acquire(std::string_view origin) {
  std::string key(origin);
  CurlEasy h;
  bool leader = false;
  bool connecting = false;
  std::vector<Idle> expired;  // declared before the lock: closed after it is released
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Before a slot is taken: a lease waiting for the leader holds none.
    leader = awaitFirstHandshake(lock, key);
    takeSlot(lock, key);
    takeExpiredLocked(Clock::now(), &expired);
    auto pick = newestIdleOf(key);
    if (pick == idle_.end() && !leader) {
      connecting = awaitHandshakeSlot(lock, key);
      // The wait may have let handles expire or come back.
      takeExpiredLocked(Clock::now(), &expired);
      pick = newestIdleOf(key);
    }
    // Newest handle of this origin; else the longest-idle one of any origin.
    if (pick == idle_.end() && !idle_.empty()) pick = idle_.begin();
    if (pick != idle_.end()) {
      h = std::move(pick->h);
      idle_.erase(pick);
    }
    passWakeUpLocked(key);
  }
  if (!h) {
    h = CurlEasy::create();
    if (h && share_.get()) curl_easy_setopt(h.get(), CURLOPT_SHARE, share_.get());
  }
  return Lease(this, std::move(h), std::move(key), leader, connecting);
}

void HandlePool::giveBack(CurlEasy h, std::string origin, bool leader, bool connecting) {
  if (h) {
    // Reset clears every option and callback that pointed into the finished request; it keeps
    // the handle's live connection and its share.
    curl_easy_reset(h.get());
    // The reset also restores signal use, with which libcurl brackets a handle's cleanup by
    // sigaction calls that every thread of the process contends on; the program ignores
    // SIGPIPE itself, so a handle closed from the pool needs none.
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  }
  CurlEasy closed;  // declared before the lock: closed after it is released
  std::vector<Idle> expired;
  std::lock_guard<std::mutex> g(mu_);
  // A leader without an answer (its request failed) opens the origin: the others try on their
  // own instead of one after the other.
  if (leader) openOriginLocked(origin);
  auto hs = handshakes_.find(origin);
  if (hs != handshakes_.end()) {
    if (connecting && hs->second.connecting > 0) --hs->second.connecting;
    // A slot or a handle of the origin for one lease that waits for either.
    if (hs->second.waiting > 0) hs->second.done.notify_one();
  }
  if (auto it = active_.find(origin); it != active_.end()) {
    Active& a = it->second;
    --a.leases;
    if (a.waiting > 0) {
      a.returned.notify_one();
    } else if (a.leases == 0) {
      active_.erase(it);
    }
  }
  if (!h) return;
  const Clock::time_point now = Clock::now();  // under the lock: idle_ stays in time order
  takeExpiredLocked(now, &expired);
  if (maxIdle_ == 0 || maxIdlePerOrigin_ == 0) {
    closed = std::move(h);
    return;
  }
  auto sameOrigin = [&](const Idle& i) { return i.origin == origin; };
  auto oldest = idle_.end();
  if (static_cast<size_t>(std::count_if(idle_.begin(), idle_.end(), sameOrigin)) >=
      maxIdlePerOrigin_) {
    oldest = std::find_if(idle_.begin(), idle_.end(), sameOrigin);
  } else if (idle_.size() >= maxIdle_) {
    oldest = idle_.begin();
  }
  if (oldest != idle_.end()) {
    closed = std::move(oldest->h);
    idle_.erase(oldest);
  }
  idle_.push_back(Idle{std::move(h), std::move(origin), now});
}

size_t HandlePool::idleCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return idle_.size();
}

size_t HandlePool::activeCount(std::string_view origin) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = active_.find(std::string(origin));
  return it == active_.end() ? 0 : it->second.leases;
}

std::string originOf(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  return asciiLower(url.substr(0, end));
}

}  // namespace bf
