// RAII owners of libcurl handles.
//
// CurlEasy owns one easy handle (move-only). An easy handle, and the connections libcurl keeps
// in it, belong to one thread at a time: the handle pool hands it to exactly one request.
//
// CurlShare owns one share handle with the DNS cache and the TLS session cache of one HTTP
// client, so that a handle opening a new connection skips the name lookup and resumes a TLS
// session another handle negotiated. It never shares the connection cache: libcurl documents a
// shared connection cache as unsafe for concurrent threads, so connections stay in the easy
// handle that opened them. Its lock callbacks make it safe to use from several threads at once.
// It must outlive every easy handle attached to it.
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

namespace bf {

class CurlEasy {
 public:
  CurlEasy() = default;
  static CurlEasy create() { return CurlEasy(curl_easy_init()); }

  CURL* get() const { return h_.get(); }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  explicit CurlEasy(CURL* h) : h_(h) {}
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

  // Null when libcurl could not create the share (handles then work without it).
  CURLSH* get() const { return sh_; }

 private:
  static void lockCb(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlockCb(CURL*, curl_lock_data data, void* self);

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;  // before sh_: outlives its cleanup
  CURLSH* sh_ = nullptr;
};

}  // namespace bf
