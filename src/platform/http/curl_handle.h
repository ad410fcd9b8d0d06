// RAII owners of libcurl handles.
//
// CurlEasy owns one easy handle (move-only). It is used by one thread at a time: the handle
// pool hands it to exactly one request.
//
// CurlShare owns one share handle with the connection cache, DNS cache and TLS session cache
// shared between all easy handles of one HTTP client, so that a connection opened by one
// request is reused by the next, whichever pooled handle it runs on. Its lock callbacks make it
// safe to use from several threads at once. It must outlive every easy handle attached to it.
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

namespace bf {

class CurlEasy {
 public:
  CurlEasy() : h_(curl_easy_init()) {}
  CurlEasy(CurlEasy&&) noexcept = default;
  CurlEasy& operator=(CurlEasy&&) noexcept = default;

  CURL* get() const { return h_.get(); }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  struct Deleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  std::unique_ptr<CURL, Deleter> h_;
};

class CurlShare {
 public:
  CurlShare();
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  CURLSH* get() const { return sh_; }

 private:
  static void lockCb(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlockCb(CURL*, curl_lock_data data, void* self);

  CURLSH* sh_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

}  // namespace bf
