// The cache that keeps one store client per identity (endpoint, keys and the settings that make
// a client differ) for the whole process: the S3 sessions and the Azure contexts are both one.
// A lookup takes a shared lock; a miss is created under the exclusive lock, so that requests of
// a burst that missed together share the one client the first of them creates.
//
// Safe from many threads. The caches live until the process ends (their clients' connections
// are shared by requests that may still run when the request server stops).
#pragma once

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "src/errors/error.h"

namespace bf {

template <class Value>
class IdentityCache {
 public:
  // The value cached for identity, or an empty Value.
  Value find(const std::string& identity) const {
    std::shared_lock lock(mu_);
    auto it = values_.find(identity);
    return it == values_.end() ? Value() : it->second;
  }

  // The value cached for identity, or the one make(&value) creates, which is then cached. make
  // runs under the cache's lock; its error is returned and nothing is cached.
  template <class Make>
  Err findOrCreate(const std::string& identity, Make make, Value* out) {
    std::unique_lock lock(mu_);
    if (auto it = values_.find(identity); it != values_.end()) {
      *out = it->second;
      return nullptr;
    }
    Value made;
    if (Err e = make(&made)) return e;
    values_[identity] = made;
    *out = std::move(made);
    return nullptr;
  }

  // Drops identity's value; whether there was one.
  bool erase(const std::string& identity) {
    std::unique_lock lock(mu_);
    return values_.erase(identity) != 0;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Value> values_;
};

}  // namespace bf
