// Proxy choice from the environment, read once per HTTP client.
//
// The usual variables, each in lower or upper case with the lower-case one winning when both
// are set (even when it is set to the empty text, which means "no proxy"):
//   http_proxy / HTTP_PROXY    proxy for http:// URLs
//   https_proxy / HTTPS_PROXY  proxy for https:// URLs
//   all_proxy / ALL_PROXY      proxy for either, when the scheme's own variable is unset
//   no_proxy / NO_PROXY        hosts reached directly (libcurl's list syntax, "*" for all)
// libcurl reads these itself except HTTP_PROXY, which it ignores because a CGI program finds a
// request's "Proxy:" header there. This program never runs as CGI, so the choice is made here
// and handed to libcurl explicitly, the same for every variable.
//
// Plain values; pure functions apart from fromEnvironment().
#pragma once

#include <curl/curl.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bf {

struct ProxyEnv {
  std::string httpProxy;   // empty: none
  std::string httpsProxy;  // empty: none
  std::string noProxy;     // empty: every host goes through the proxy

  // Looks each name up with getVar (null: unset).
  static ProxyEnv from(const std::function<const char*(const char*)>& getVar);
  static ProxyEnv fromEnvironment();

  // The proxy for a URL of this scheme ("http", "https"; other schemes: none).
  const std::string& proxyFor(std::string_view scheme) const;
  // Credentials written into the proxy URLs ("user:password@"): the user-info text and the
  // password, as written, for the debug output's redaction.
  std::vector<std::string> secrets() const;
};

// Sets CURLOPT_PROXY and CURLOPT_NOPROXY for the URL, so that libcurl reads no variable of its
// own (an empty proxy text tells libcurl to use none).
void applyProxy(CURL* h, const ProxyEnv& env, std::string_view url);

}  // namespace bf
