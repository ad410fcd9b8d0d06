#include "src/fsside/cache_path_turn.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "src/util/pathname.h"

namespace bf {
namespace {

struct Turns {
  std::mutex mu;
  std::condition_variable freed;
  std::set<std::string> held;
};

Turns& turns() {
  static Turns* t = new Turns();  // lives until the process ends: no turn outlives it
  return *t;
}

}  // namespace

CachePathTurn::CachePathTurn(const std::string& path) : key_(cleanPath(path)) {
  Turns& t = turns();
  std::unique_lock<std::mutex> lk(t.mu);
  t.freed.wait(lk, [&] { return t.held.count(key_) == 0; });
  t.held.insert(key_);
}

CachePathTurn::~CachePathTurn() {
  Turns& t = turns();
  {
    std::lock_guard<std::mutex> g(t.mu);
    t.held.erase(key_);
  }
  t.freed.notify_all();
}

}  // namespace bf
