// What the workers of one bulk download know about cache paths together: which path a worker is
// working on right now (one worker at a time per path, so that two list lines that lead to the
// same cache file never write it at once), and which directories this run has already made, so
// that each directory is looked up through the helper once per run however many entries (and
// workers) need it.
//
// Keys are paths relative to the fileset, without a trailing slash. Safe from many threads: one
// mutex guards both sets, and a worker waiting for a held path sleeps on a condition variable.
// A worker holds at most one path at a time, so holds never wait on each other in a cycle.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>

namespace bf {

class PathClaims {
 public:
  // Holds a path until destroyed (or moved from).
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (owner_ != nullptr) owner_->release(key_);
    }

   private:
    friend class PathClaims;
    Hold(PathClaims* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    PathClaims* owner_ = nullptr;
    std::string key_;
  };

  // Waits until no other worker holds key, then holds it.
  Hold hold(const std::string& key);

  // Whether this run has made the directory key; and recording that it has.
  bool made(const std::string& key) const;
  void markMade(const std::string& key);

 private:
  void release(const std::string& key);

  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::unordered_set<std::string> held_;
  std::unordered_set<std::string> made_;
};

}  // namespace bf
