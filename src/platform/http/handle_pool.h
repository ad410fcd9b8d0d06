// A pool of libcurl easy handles for one HTTP client. acquire() hands out a handle that no
// other thread holds; the returned lease gives it back (reset, ready for the next request) when
// it goes out of scope. Idle handles above maxIdle are closed. Connections live in the client's
// shared connection cache, not in the handles, so any handle reuses any idle connection.
//
// Thread-safe. The pool must outlive its leases.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "src/platform/http/curl_handle.h"

namespace bf {

class HandlePool {
 public:
  explicit HandlePool(size_t maxIdle) : maxIdle_(maxIdle) {}
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  class Lease {
   public:
    Lease(HandlePool* pool, CurlEasy h) : pool_(pool), h_(std::move(h)) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), h_(std::move(o.h_)) { o.pool_ = nullptr; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ && h_) pool_->giveBack(std::move(h_));
    }
    CURL* get() const { return h_.get(); }
    explicit operator bool() const { return static_cast<bool>(h_); }

   private:
    HandlePool* pool_;
    CurlEasy h_;
  };

  // A handle in the state of curl_easy_reset (null handle inside when libcurl is out of memory).
  Lease acquire();
  size_t idleCount() const;

 private:
  void giveBack(CurlEasy h);

  const size_t maxIdle_;
  mutable std::mutex mu_;
  std::vector<CurlEasy> idle_;
};

}  // namespace bf
