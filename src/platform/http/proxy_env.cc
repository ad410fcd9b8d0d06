#include "src/platform/http/proxy_env.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace bf {
namespace {

// The lower-case variable when set, else the upper-case one.
std::optional<std::string> either(const std::function<const char*(const char*)>& getVar,
                                  const char* lower, const char* upper) {
  if (const char* v = getVar(lower)) return std::string(v);
  if (const char* v = getVar(upper)) return std::string(v);
  return std::nullopt;
}

}  // namespace

ProxyEnv ProxyEnv::from(const std::function<const char*(const char*)>& getVar) {
  ProxyEnv e;
  std::string all = either(getVar, "all_proxy", "ALL_PROXY").value_or("");
  e.httpProxy = either(getVar, "http_proxy", "HTTP_PROXY").value_or(all);
  e.httpsProxy = either(getVar, "https_proxy", "HTTPS_PROXY").value_or(all);
  e.noProxy = either(getVar, "no_proxy", "NO_PROXY").value_or("");
  return e;
}

ProxyEnv ProxyEnv::fromEnvironment() {
  return from([](const char* name) -> const char* { return std::getenv(name); });
}

const std::string& ProxyEnv::proxyFor(std::string_view scheme) const {
  static const std::string kNone;
  auto is = [&](const char* s) {
    return scheme.size() == strlen(s) && strncasecmp(scheme.data(), s, scheme.size()) == 0;
  };
  if (is("http")) return httpProxy;
  if (is("https")) return httpsProxy;
  return kNone;
}

void applyProxy(CURL* h, const ProxyEnv& env, std::string_view url) {
  size_t colon = url.find("://");
  std::string_view scheme =
      colon == std::string_view::npos ? url.substr(0, 0) : url.substr(0, colon);
  curl_easy_setopt(h, CURLOPT_PROXY, env.proxyFor(scheme).c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, env.noProxy.c_str());
}

}  // namespace bf
