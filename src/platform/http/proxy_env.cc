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

std::vector<std::string> ProxyEnv::secrets() const {
  std::vector<std::string> out;
  for (const std::string* url : {&httpProxy, &httpsProxy}) {
    std::string_view u = *url;
    size_t start = u.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    size_t end = u.find_first_of("/?#", start);
    std::string_view authority =
        u.substr(start, end == std::string_view::npos ? u.npos : end - start);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    std::string_view userinfo = authority.substr(0, at);
    out.emplace_back(userinfo);
    size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
      out.emplace_back(userinfo.substr(colon + 1));
    }
  }
  return out;
}

void applyProxy(CURL* h, const ProxyEnv& env, std::string_view url) {
  size_t colon = url.find("://");
  std::string_view scheme =
      colon == std::string_view::npos ? url.substr(0, 0) : url.substr(0, colon);
  curl_easy_setopt(h, CURLOPT_PROXY, env.proxyFor(scheme).c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, env.noProxy.c_str());
}

}  // namespace bf
