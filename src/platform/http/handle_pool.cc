#include "src/platform/http/handle_pool.h"

namespace bf {

HandlePool::Lease HandlePool::acquire() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!idle_.empty()) {
      CurlEasy h = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(h));
    }
  }
  return Lease(this, CurlEasy());
}

void HandlePool::giveBack(CurlEasy h) {
  // Reset keeps the link to the share (connections stay cached there) but clears every option
  // and callback that pointed into the finished request.
  curl_easy_reset(h.get());
  std::lock_guard<std::mutex> g(mu_);
  if (idle_.size() < maxIdle_) idle_.push_back(std::move(h));
}

size_t HandlePool::idleCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return idle_.size();
}

}  // namespace bf
