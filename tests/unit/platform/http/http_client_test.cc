#include "src/platform/http/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "src/errors/error.h"
#include "src/platform/http/http_error.h"
#include "tests/support/local_server.h"

namespace bf {
namespace {

using testing::httpAnswer;
using testing::LocalServer;
using testing::SeenRequest;

// How long a test waits for a condition before it fails: long enough for a loaded machine,
// which then makes a test slower, never red.
constexpr std::chrono::seconds kPatience(60);

TransportSettings quickSettings() {
  TransportSettings s;
  s.connectTimeoutSec = 5;
  s.responseHeaderTimeoutSec = 10;
  // Idle connections neither expire in the pool nor age out in libcurl during a test, so a
  // thread that a loaded machine holds up does not make the client open a new one.
  s.idleConnTimeoutSec = 3600;
  return s;
}

// Polls cond until it holds, for at most kPatience.
template <class F>
bool eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST(HttpClient, GetToMemorySendsPathAsBuiltAndReadsHeaders) {
  LocalServer srv([](const SeenRequest&) {
    return httpAnswer(200, "hello", "X-Amz-Request-Id: rid1\r\nETag: \"abc\"\r\n");
  });
  HttpClient c(quickSettings());
  HttpRequest req;
  req.url = srv.url("/b/a//b/./c/../d");
  req.headers = {{"X-Test", "1"}, {"X-Empty", ""}};
  HttpResponse resp;
  ASSERT_EQ(c.perform(req, &resp), nullptr);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "hello");
  EXPECT_EQ(resp.header("x-amz-request-id").value_or(""), "rid1");
  EXPECT_EQ(resp.header("ETAG").value_or(""), "\"abc\"");
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].head.substr(0, seen[0].head.find("\r\n")), "GET /b/a//b/./c/../d HTTP/1.1");
  EXPECT_NE(seen[0].head.find("X-Test: 1\r\n"), std::string::npos);
  EXPECT_NE(seen[0].head.find("X-Empty:"), std::string::npos);
}

TEST(HttpClient, BodiesFromMemoryAndReaderWithContentLength) {
  LocalServer srv([](const SeenRequest&) { return httpAnswer(200, ""); });
  HttpClient c(quickSettings());
  struct Case {
    std::string method;
    std::string memory;
    std::string readerData;
    bool useReader;
    std::string wantBody;
    std::string wantLen;
  };
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::vector<Case> cases = {
      {"PUT", "abc", "", false, "abc", "3"},
      {"POST", "<xml/>", "", false, "<xml/>", "6"},
      {"PUT", "", "", false, "", "0"},   // empty PUT still sends Content-Length: 0
      {"POST", "", "", false, "", "0"},  // same for POST
      {"PUT", "", big, true, big, std::to_string(big.size())},
  };
  for (const auto& tc : cases) {
    HttpRequest req;
    req.method = tc.method;
    req.url = srv.url("/x");
    req.bodyData = tc.memory;
    if (tc.useReader) {
      req.bodyLength = static_cast<int64_t>(tc.readerData.size());
      req.bodyReader = [&](char* buf, size_t cap, int64_t off, size_t* got) -> Err {
        size_t n = std::min(cap, tc.readerData.size() - static_cast<size_t>(off));
        std::memcpy(buf, tc.readerData.data() + off, n);
        *got = n;
        return nullptr;
      };
    }
    HttpResponse resp;
    ASSERT_EQ(c.perform(req, &resp), nullptr) << tc.method;
    auto seen = srv.seen().back();
    EXPECT_EQ(seen.head.substr(0, tc.method.size() + 1), tc.method + " ");
    EXPECT_EQ(seen.body, tc.wantBody);
    EXPECT_NE(seen.head.find("Content-Length: " + tc.wantLen + "\r\n"), std::string::npos)
        << seen.head;
  }
}

// A reused connection that the server closes after reading a request, without answering: the
// request goes out again on a fresh connection, its reader's body from the first byte.
TEST(HttpClient, ReaderBodyIsSentAgainOnAFreshConnection) {
  std::atomic<int> n{0};
  LocalServer srv([&n](const SeenRequest&) { return ++n == 2 ? "" : httpAnswer(200, "ok"); });
  HttpClient c(quickSettings());
  HttpRequest warm;
  warm.url = srv.url("/warm");
  HttpResponse resp;
  ASSERT_EQ(c.perform(warm, &resp), nullptr);

  const std::string data(100000, 'r');
  HttpRequest put;
  put.method = "PUT";
  put.url = srv.url("/o");
  put.bodyLength = static_cast<int64_t>(data.size());
  put.bodyReader = [&data](char* buf, size_t cap, int64_t off, size_t* got) -> Err {
    *got = std::min(cap, data.size() - static_cast<size_t>(off));
    std::memcpy(buf, data.data() + off, *got);
    return nullptr;
  };
  ASSERT_EQ(c.perform(put, &resp), nullptr);
  EXPECT_EQ(resp.body, "ok");
  const auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].body, data);
  EXPECT_EQ(seen[2].body, data) << "the body sent again is not the whole body";
  EXPECT_EQ(srv.accepted(), 2);
}

TEST(HttpClient, SinkGetsOnlySuccessBodies) {
  std::atomic<int> status{200};  // read by the server's connection thread
  LocalServer srv([&](const SeenRequest&) {
    return httpAnswer(status,
                      status == 200 ? "data-bytes" : "<Error><Code>NoSuchKey</Code></Error>");
  });
  HttpClient c(quickSettings());
  for (int st : {200, 404, 503}) {
    status = st;
    std::string sunk;
    HttpRequest req;
    req.url = srv.url("/o");
    req.sink = [&](const char* d, size_t n) -> Err {
      sunk.append(d, n);
      return nullptr;
    };
    HttpResponse resp;
    ASSERT_EQ(c.perform(req, &resp), nullptr);
    EXPECT_EQ(resp.status, st);
    if (st == 200) {
      EXPECT_EQ(sunk, "data-bytes");
      EXPECT_TRUE(resp.body.empty());
    } else {
      EXPECT_TRUE(sunk.empty()) << "error body leaked into the sink";
      EXPECT_EQ(resp.body, "<Error><Code>NoSuchKey</Code></Error>");
    }
  }
}

TEST(HttpClient, CallbackErrorsAreReturnedAsTheyAre) {
  LocalServer srv([](const SeenRequest&) { return httpAnswer(200, std::string(1000, 'z')); });
  HttpClient c(quickSettings());
  Err mine = newError("disk full");
  HttpRequest get;
  get.url = srv.url("/o");
  get.sink = [&](const char*, size_t) -> Err { return mine; };
  HttpResponse resp;
  EXPECT_EQ(c.perform(get, &resp), mine);

  HttpRequest put;
  put.method = "PUT";
  put.url = srv.url("/o");
  put.bodyLength = 10;
  put.bodyReader = [&](char*, size_t, int64_t, size_t*) -> Err { return mine; };
  EXPECT_EQ(c.perform(put, &resp), mine);
}

TEST(HttpClient, TransportFailuresAreTyped) {
  // A port that refuses connections and that no other process can take meanwhile: bound to a
  // socket that never listens, held until the test ends.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  HttpClient c(quickSettings());
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  HttpResponse resp;
  Err e = c.perform(req, &resp);
  auto* te = findAs<HttpTransportError>(e);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind(), HttpTransportError::Kind::kConnect);
  EXPECT_EQ(resp.status, 0);
}

TEST(HttpClient, BodyBrokenMidwayKeepsStatusAndByteCount) {
  LocalServer srv([](const SeenRequest&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n") +
           std::string(40, 'q');
  });
  HttpClient c(quickSettings());
  std::string sunk;
  HttpRequest req;
  req.url = srv.url("/o");
  req.sink = [&](const char* d, size_t n) -> Err {
    sunk.append(d, n);
    return nullptr;
  };
  HttpResponse resp;
  Err e = c.perform(req, &resp);
  auto* te = findAs<HttpTransportError>(e);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind(), HttpTransportError::Kind::kBroken);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.bodyBytes, 40);
  EXPECT_EQ(sunk.size(), 40u);
}

TEST(HttpClient, ResponseHeaderTimeoutAgainstSilentServer) {
  LocalServer silent(nullptr);
  TransportSettings s = quickSettings();
  s.responseHeaderTimeoutSec = 1;
  HttpClient c(s);
  for (std::string method : {"GET", "PUT"}) {
    HttpRequest req;
    req.method = method;
    req.url = silent.url("/never");
    if (method == "PUT") req.bodyData = "payload";
    HttpResponse resp;
    Err e = c.perform(req, &resp);
    auto* te = findAs<HttpTransportError>(e);
    ASSERT_NE(te, nullptr) << method;
    EXPECT_EQ(te->kind(), HttpTransportError::Kind::kHeaderTimeout) << method;
    EXPECT_NE(te->text().find("timeout awaiting response headers"), std::string::npos);
  }
}

TEST(HttpClient, BodyThatStopsMidwayFailsAfterTheStallTimeOut) {
  // The server sends 40 of 100 body bytes and then nothing, keeping the connection open.
  LocalServer srv([](const SeenRequest&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n") + std::string(40, 'q');
  });
  TransportSettings s = quickSettings();
  s.stallTimeoutSec = 1;
  HttpClient c(s);
  HttpRequest req;
  req.url = srv.url("/o");
  HttpResponse resp;
  Err e = c.perform(req, &resp);
  auto* te = findAs<HttpTransportError>(e);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind(), HttpTransportError::Kind::kTimeout);
  EXPECT_NE(te->text().find("no body data moved for 1 seconds"), std::string::npos) << te->text();
  EXPECT_EQ(resp.bodyBytes, 40);
}

TEST(HttpClient, StallTimeOutLeavesTheWaitForHeadersToItsOwnTimeOut) {
  // A server that answers late but within the header time-out is not cut by the shorter stall
  // time-out: only body bytes that stop moving count as a stall.
  LocalServer srv([](const SeenRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  TransportSettings s = quickSettings();
  s.stallTimeoutSec = 1;
  s.responseHeaderTimeoutSec = 120;  // the late answer comes well within it, however loaded
  HttpClient c(s);
  HttpRequest req;
  req.url = srv.url("/late");
  HttpResponse resp;
  ASSERT_EQ(c.perform(req, &resp), nullptr);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "ok");
}

TEST(HttpClient, SequentialRequestsReuseOneConnection) {
  LocalServer srv([](const SeenRequest&) { return httpAnswer(200, "ok"); });
  HttpClient c(quickSettings());
  long opened = 0;
  for (int i = 0; i < 10; ++i) {
    HttpRequest req;
    req.url = srv.url("/r" + std::to_string(i));
    HttpResponse resp;
    ASSERT_EQ(c.perform(req, &resp), nullptr);
    opened += resp.newConnections;
  }
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(srv.accepted(), 1);
}

TEST(HttpClient, ConcurrentRequestsShareTheClient) {
  LocalServer srv([](const SeenRequest& r) {
    std::string path = r.head.substr(4, r.head.find(' ', 4) - 4);
    return httpAnswer(200, path);
  });
  HttpClient c(quickSettings());
  constexpr int kThreads = 6, kEach = 15;
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        HttpRequest req;
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        req.url = srv.url(path);
        HttpResponse resp;
        if (c.perform(req, &resp) == nullptr && resp.body == path) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, kThreads * kEach);
  EXPECT_LE(srv.accepted(), kThreads);
}

// Many threads through one client with keep-alive: every answer belongs to its own request and
// every connection is accounted for. Runs under ThreadSanitizer too, where a connection or
// handle used by two threads at once shows as a race.
//
// What the pool guarantees however the threads are scheduled: a handle (and with it a
// connection) is created only when no idle one is there, so at most one per thread lives at a
// time, and one is closed only when it comes back to a full idle cap. With room among the idle
// ones for every thread's handle, none is ever closed and at most one connection per thread
// opens. Under a smaller cap, how many connections open depends on how the requests interleave;
// what stays certain is that every one beyond those left idle was closed by the client.
TEST(HttpClient, StressManyThreadsReuseConnections) {
  constexpr int kThreads = 16, kEach = 200;
  for (long cap : {static_cast<long>(kThreads), 10L}) {
    SCOPED_TRACE("idle connections kept: " + std::to_string(cap));
    LocalServer srv([](const SeenRequest& r) {
      std::string path = r.head.substr(4, r.head.find(' ', 4) - 4);
      return httpAnswer(200, path);
    });
    TransportSettings s = quickSettings();
    s.maxIdleConnsPerHost = cap;
    HttpClient c(s);
    std::atomic<int> ok{0};
    std::atomic<long> opened{0};
    std::mutex failMu;
    std::string firstFailure;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          HttpRequest req;
          std::string path = "/s" + std::to_string(t) + "/" + std::to_string(i);
          req.url = srv.url(path);
          HttpResponse resp;
          Err e = c.perform(req, &resp);
          opened += resp.newConnections;
          if (!e && resp.status == 200 && resp.body == path) {
            ++ok;
          } else {
            std::lock_guard<std::mutex> g(failMu);
            if (firstFailure.empty()) firstFailure = path + ": " + errText(e) + " / " + resp.body;
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok, kThreads * kEach) << firstFailure;
    EXPECT_EQ(opened, srv.accepted());
    const int idle = static_cast<int>(c.idleHandles());
    EXPECT_LE(idle, cap);
    if (cap >= kThreads) {
      EXPECT_LE(srv.accepted(), kThreads);
      EXPECT_EQ(srv.closedByClient(), 0);
    } else {
      // The server sees a close a little after the client made it.
      EXPECT_TRUE(eventually([&] { return srv.closedByClient() >= srv.accepted() - idle; }));
      EXPECT_EQ(srv.closedByClient(), srv.accepted() - idle);
    }
  }
}

// More requests at once than the per-host idle cap: when they end, only the cap's worth of
// connections stays open and the rest are closed; the next burst reuses the open ones.
TEST(HttpClient, IdleConnectionsPerHostAreCapped) {
  constexpr int kAtOnce = 12;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  LocalServer srv([&](const SeenRequest&) {
    // Hold every answer until the whole burst has arrived, so all its connections are in use.
    std::unique_lock<std::mutex> lk(mu);
    ++arrived;
    cv.notify_all();
    // Bounded, not timed: on a loaded machine the burst may take long to arrive.
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return arrived % kAtOnce == 0; });
    return httpAnswer(200, "ok");
  });
  TransportSettings s = quickSettings();
  s.maxIdleConnsPerHost = 10;
  s.responseHeaderTimeoutSec = 120;  // longer than the handler's bound on the burst
  HttpClient c(s);
  auto burst = [&] {
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kAtOnce; ++t) {
      ts.emplace_back([&] {
        HttpRequest req;
        req.url = srv.url("/o");
        HttpResponse resp;
        if (c.perform(req, &resp) == nullptr && resp.body == "ok") ++ok;
      });
    }
    for (auto& t : ts) t.join();
    return ok.load();
  };
  ASSERT_EQ(burst(), kAtOnce);
  EXPECT_EQ(srv.accepted(), kAtOnce);
  EXPECT_EQ(c.idleHandles(), 10u);
  // The server sees a close a little after the client made it.
  EXPECT_TRUE(eventually([&] { return srv.closedByClient() >= kAtOnce - 10; }));
  EXPECT_EQ(srv.closedByClient(), kAtOnce - 10);

  ASSERT_EQ(burst(), kAtOnce);
  EXPECT_EQ(srv.accepted(), kAtOnce + 2) << "the ten idle connections were not reused";
}

TEST(HttpClient, DebugOutputRedactsSecrets) {
  LocalServer srv([](const SeenRequest&) {
    return httpAnswer(403, "<Error>sig TOPSECRETKEY</Error>", "X-Amz-Security-Token: tok\r\n");
  });
  std::string out;
  HttpDebug dbg;
  dbg.enabled = true;
  dbg.out = [&](const std::string& t) { out += t; };
  dbg.redactor = Redactor({"Authorization", "x-amz-security-token"}, {"TOPSECRETKEY", "SESSTOK"});
  HttpClient c(quickSettings(), dbg);
  HttpRequest req;
  req.method = "PUT";
  req.url = srv.url("/o");
  req.bodyData = "body with TOPSECRETKEY inside";
  req.headers = {{"Authorization", "AWS4-HMAC-SHA256 Credential=AK/x, Signature=deadbeef"},
                 {"X-Amz-Security-Token", "SESSTOK"},
                 {"X-Visible", "shown"}};
  HttpResponse resp;
  ASSERT_EQ(c.perform(req, &resp), nullptr);
  EXPECT_NE(out.find("> PUT /o HTTP/1.1"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Visible: shown"), std::string::npos);
  EXPECT_NE(out.find("< HTTP/1.1 403"), std::string::npos);
  EXPECT_NE(out.find("Authorization: [REDACTED]"), std::string::npos);
  for (const char* secret : {"deadbeef", "SESSTOK", "TOPSECRETKEY", "tok\n"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " leaked:\n" << out;
  }
}

}  // namespace
}  // namespace bf
