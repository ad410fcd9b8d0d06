/*
 * Serialises work on equal keys through a set of held keys, and remembers finished directories in
 * a second set.
 */
#include "src/ops/bulk/path_claims.h"

namespace bf {

PathClaims::Hold PathClaims::hold(const std::string& key) {
  std::unique_lock<std::mutex> lk(mu_);
  freed_.wait(lk, [&] { return held_.count(key) == 0; });
  held_.insert(key);
  return Hold(this, key);
}

void PathClaims::release(const std::string& key) {
  {
    std::lock_guard<std::mutex> g(mu_);
    held_.erase(key);
  }
  // Waiters for different keys share this condition variable, so waking just one could miss the
  // right one.
  freed_.notify_all();
}

bool PathClaims::made(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  return made_.count(key) != 0;
}

void PathClaims::markMade(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  made_.insert(key);
}

}  // namespace bf
