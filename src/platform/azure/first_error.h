// Collects the first failure of a set of workers; later ones (often caused by the first) are
// dropped. Safe from any thread.
#pragma once

#include <atomic>
#include <mutex>

#include "src/errors/error.h"

namespace bf::azure {

class FirstError {
 public:
  void set(Err e) {
    std::lock_guard<std::mutex> g(mu_);
    if (!err_) err_ = std::move(e);
    failed_ = true;
  }
  bool failed() const { return failed_.load(); }
  Err get() const {
    std::lock_guard<std::mutex> g(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  Err err_;
  std::atomic<bool> failed_{false};
};

}  // namespace bf::azure
