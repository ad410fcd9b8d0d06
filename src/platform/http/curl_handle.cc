#include "src/platform/http/curl_handle.h"

namespace bf {

CurlShare::CurlShare() : sh_(curl_share_init()) {
  if (!sh_) return;
  curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &CurlShare::lockCb);
  curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlockCb);
  curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
  // Only the name and TLS session caches: never CURL_LOCK_DATA_CONNECT (see the header).
  curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlShare::~CurlShare() {
  if (sh_) curl_share_cleanup(sh_);
}

void CurlShare::lockCb(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  auto* s = static_cast<CurlShare*>(self);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) s->locks_[data].lock();
}

void CurlShare::unlockCb(CURL*, curl_lock_data data, void* self) {
  auto* s = static_cast<CurlShare*>(self);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) s->locks_[data].unlock();
}

}  // namespace bf
