#include "src/platform/http/handle_pool.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace bf {

HandlePool::HandlePool(size_t maxIdle, size_t maxIdlePerOrigin, Clock::duration idleTimeout,
                       Clock::duration handoverWait)
    : maxIdle_(maxIdle),
      maxIdlePerOrigin_(maxIdlePerOrigin),
      idleTimeout_(idleTimeout),
      handoverWait_(handoverWait) {}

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

size_t HandlePool::waitersForLocked(std::string_view origin) const {
  return static_cast<size_t>(std::count_if(waiters_.begin(), waiters_.end(),
                                           [&](const Waiter* w) { return w->origin == origin; }));
}

CurlEasy HandlePool::waitForHandoverLocked(std::unique_lock<std::mutex>& lock,
                                           std::string_view origin) {
  if (handoverWait_ <= Clock::duration::zero()) return CurlEasy();
  // Below the per-origin idle cap a new connection can stay idle once its request ends, so the
  // request opens it at once. At the cap, a new connection would mostly be closed again soon:
  // the request waits instead, when a handle in use is left that no earlier waiter counts on.
  auto busy = busy_.find(std::string(origin));
  if (busy == busy_.end() || busy->second < maxIdlePerOrigin_ ||
      busy->second <= waitersForLocked(origin)) {
    return CurlEasy();
  }
  Waiter w;
  w.origin = origin;
  waiters_.push_back(&w);
  w.handed.wait_for(lock, handoverWait_, [&] { return static_cast<bool>(w.h); });
  if (!w.h) {
    // Unserved: giveBack can no longer find this waiter once it is off the list.
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
  }
  return std::move(w.h);
}

HandlePool::Lease HandlePool::acquire(std::string_view origin) {
  CurlEasy h;
  std::vector<Idle> expired;  // declared before the lock: closed after it is released
  {
    std::unique_lock<std::mutex> lock(mu_);
    takeExpiredLocked(Clock::now(), &expired);
    auto same = std::find_if(idle_.rbegin(), idle_.rend(),
                             [&](const Idle& i) { return i.origin == origin; });
    if (same != idle_.rend()) {
      // The newest handle of this origin.
      auto pick = std::prev(same.base());
      h = std::move(pick->h);
      idle_.erase(pick);
    } else {
      // A handed-over handle arrives counted as busy already: its lease simply passes on.
      h = waitForHandoverLocked(lock, origin);
      if (h) return Lease(this, std::move(h), std::string(origin));
      if (!idle_.empty()) {
        // The longest-idle handle of another origin: libcurl replaces its connection.
        h = std::move(idle_.front().h);
        idle_.erase(idle_.begin());
      }
    }
    // Counted before the lock is released, so that requests arriving meanwhile may wait for it.
    ++busy_[std::string(origin)];
  }
  if (!h) {
    h = CurlEasy::create();
    if (h && share_.get()) curl_easy_setopt(h.get(), CURLOPT_SHARE, share_.get());
    if (!h) {
      // No lease to give it back: the count is taken back here.
      std::lock_guard<std::mutex> g(mu_);
      auto it = busy_.find(std::string(origin));
      if (--it->second == 0) busy_.erase(it);
    }
  }
  return Lease(this, std::move(h), std::string(origin));
}

void HandlePool::giveBack(CurlEasy h, std::string origin) {
  // Reset clears every option and callback that pointed into the finished request; it keeps
  // the handle's live connection and its share.
  curl_easy_reset(h.get());
  // The reset also restores signal use, with which libcurl brackets a handle's cleanup by
  // sigaction calls that every thread of the process contends on; the program ignores SIGPIPE
  // itself, so a handle closed from the pool needs none.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  CurlEasy closed;  // declared before the lock: closed after it is released
  std::vector<Idle> expired;
  std::lock_guard<std::mutex> g(mu_);
  auto waiter = std::find_if(waiters_.begin(), waiters_.end(),
                             [&](const Waiter* w) { return w->origin == origin; });
  if (waiter != waiters_.end()) {
    // Handed over: it stays busy for the same origin, under the waiter's lease.
    Waiter* w = *waiter;
    waiters_.erase(waiter);
    w->h = std::move(h);
    w->handed.notify_one();
    return;
  }
  auto busy = busy_.find(origin);
  if (busy != busy_.end() && --busy->second == 0) busy_.erase(busy);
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

size_t HandlePool::waitingCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return waiters_.size();
}

std::string originOf(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string o(url.substr(0, end));
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

}  // namespace bf
