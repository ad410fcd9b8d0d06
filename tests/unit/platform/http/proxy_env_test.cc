#include "src/platform/http/proxy_env.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/platform/http/http_client.h"
#include "tests/support/local_server.h"
#include "tests/support/test_support.h"

namespace bf {
namespace {

using testing::httpAnswer;
using testing::LocalServer;
using testing::SeenRequest;

TEST(ProxyEnv, LowerCaseWinsAndUpperCaseFillsTheGap) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string wantHttp, wantHttps, wantNoProxy;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "", "", ""},
      {"upper case only",
       {{"HTTP_PROXY", "h:1"}, {"HTTPS_PROXY", "s:2"}, {"NO_PROXY", "x"}},
       "h:1",
       "s:2",
       "x"},
      {"lower case only",
       {{"http_proxy", "h:1"}, {"https_proxy", "s:2"}, {"no_proxy", "x"}},
       "h:1",
       "s:2",
       "x"},
      {"both: lower wins",
       {{"http_proxy", "lo:1"},
        {"HTTP_PROXY", "up:1"},
        {"https_proxy", "lo:2"},
        {"HTTPS_PROXY", "up:2"},
        {"no_proxy", "lo"},
        {"NO_PROXY", "up"}},
       "lo:1",
       "lo:2",
       "lo"},
      {"empty lower case means none",
       {{"http_proxy", ""}, {"HTTP_PROXY", "up:1"}, {"no_proxy", ""}, {"NO_PROXY", "*"}},
       "",
       "",
       ""},
      {"all_proxy fills unset schemes",
       {{"ALL_PROXY", "all:3"}, {"https_proxy", "s:2"}},
       "all:3",
       "s:2",
       ""},
      {"lower all_proxy wins", {{"all_proxy", "lo:3"}, {"ALL_PROXY", "up:3"}}, "lo:3", "lo:3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnv e = ProxyEnv::from([&](const char* name) -> const char* {
      auto it = c.vars.find(name);
      return it == c.vars.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(e.proxyFor("http"), c.wantHttp);
    EXPECT_EQ(e.proxyFor("HTTPS"), c.wantHttps);
    EXPECT_EQ(e.proxyFor("ftp"), "");
    EXPECT_EQ(e.noProxy, c.wantNoProxy);
  }
}

// The variables that libcurl ignores or reads itself reach the wire: requests for a store go to
// the proxy named by HTTP_PROXY unless NO_PROXY names the store's host.
TEST(ProxyEnv, RequestsFollowTheVariablesOfTheClientsEnvironment) {
  LocalServer store([](const SeenRequest&) { return httpAnswer(200, "direct"); });
  LocalServer proxy([](const SeenRequest&) { return httpAnswer(200, "proxied"); });
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string want;
  };
  const std::string proxyUrl = proxy.url("");
  const std::vector<Case> cases = {
      {"no variables", {}, "direct"},
      {"HTTP_PROXY", {{"HTTP_PROXY", proxyUrl}}, "proxied"},
      {"HTTP_PROXY with NO_PROXY", {{"HTTP_PROXY", proxyUrl}, {"NO_PROXY", "127.0.0.1"}}, "direct"},
      {"empty http_proxy wins", {{"http_proxy", ""}, {"HTTP_PROXY", proxyUrl}}, "direct"},
      {"empty no_proxy wins",
       {{"HTTP_PROXY", proxyUrl}, {"no_proxy", ""}, {"NO_PROXY", "*"}},
       "proxied"},
  };
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                         "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<testutil::ScopedEnv>> env;
    for (const char* n : names) {
      auto it = c.vars.find(n);
      env.push_back(std::make_unique<testutil::ScopedEnv>(
          n, it == c.vars.end() ? std::nullopt : std::optional<std::string>(it->second)));
    }
    HttpClient client(TransportSettings{});
    HttpRequest req;
    req.url = store.url("/bkt/key");
    HttpResponse resp;
    ASSERT_EQ(client.perform(req, &resp), nullptr);
    EXPECT_EQ(resp.body, c.want);
  }
  // Through the proxy the request line carries the whole URL.
  auto seen = proxy.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].head.substr(0, seen[0].head.find("\r\n")),
            "GET " + store.url("/bkt/key") + " HTTP/1.1");
}

TEST(ProxyEnv, CredentialsInProxyUrlsAreSecrets) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"http://proxy:3128", {}},      {"http://u:p%40ss@proxy:3128/", {"u:p%40ss", "p%40ss"}},
      {"u:pw@proxy", {"u:pw", "pw"}}, {"http://onlyuser@proxy", {"onlyuser"}},
      {"http://proxy/path@x", {}},
  };
  for (const auto& [url, want] : cases) {
    ProxyEnv e;
    e.httpProxy = url;
    EXPECT_EQ(e.secrets(), want) << url;
  }
}

// -http-debug through a proxy with credentials: the proxy gets them, the debug output never
// shows them (neither in the URL form nor in the Proxy-Authorization header).
TEST(ProxyEnv, DebugOutputHidesProxyCredentials) {
  LocalServer proxy([](const SeenRequest&) { return httpAnswer(200, "proxied"); });
  std::string proxyUrl = proxy.url("");
  proxyUrl.insert(proxyUrl.find("://") + 3, "puser:psecret@");
  testutil::ScopedEnv lower("http_proxy", std::nullopt);
  testutil::ScopedEnv upper("HTTP_PROXY", proxyUrl);
  testutil::ScopedEnv noProxy("no_proxy", std::nullopt);
  testutil::ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  std::string out;
  HttpDebug dbg;
  dbg.enabled = true;
  dbg.out = [&](const std::string& t) { out += t; };
  HttpClient client(TransportSettings{}, dbg);
  HttpRequest req;
  req.url = "http://127.0.0.1:9/bkt/key";
  HttpResponse resp;
  ASSERT_EQ(client.perform(req, &resp), nullptr);
  EXPECT_EQ(resp.body, "proxied");
  const std::string basic = "cHVzZXI6cHNlY3JldA==";  // puser:psecret
  ASSERT_NE(proxy.seen().at(0).head.find("Proxy-Authorization: Basic " + basic), std::string::npos);
  EXPECT_NE(out.find("Proxy-Authorization: [REDACTED]"), std::string::npos) << out;
  for (const std::string& secret : {std::string("psecret"), basic}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " leaked:\n" << out;
  }
}

}  // namespace
}  // namespace bf
