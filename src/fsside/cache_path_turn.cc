#include "src/fsside/cache_path_turn.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "src/util/pathname.h"

namespace bf {
namespace {

// A held turn: the thread that holds it and how many turns of that thread on the path are open.
struct Holder {
  std::thread::id thread;
  int depth = 0;
};

struct Turns {
  std::mutex mu;
  std::condition_variable freed;
  std::map<std::string, Holder> held;
};

Turns& turns() {
  static Turns* t = new Turns();  // lives until the process ends: no turn outlives it
  return *t;
}

}  // namespace

CachePathTurn::CachePathTurn(const std::string& path) : key_(cleanPath(path)) {
  Turns& t = turns();
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lk(t.mu);
  t.freed.wait(lk, [&] {
    auto it = t.held.find(key_);
    return it == t.held.end() || it->second.thread == self;
  });
  Holder& h = t.held[key_];
  h.thread = self;
  ++h.depth;
}

CachePathTurn::~CachePathTurn() {
  Turns& t = turns();
  {
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.held.find(key_);
    if (--it->second.depth > 0) return;
    t.held.erase(it);
  }
  t.freed.notify_all();
}

}  // namespace bf
