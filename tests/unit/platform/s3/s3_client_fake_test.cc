// Client behaviour that a real store cannot be made to show on demand: retries, bodies broken
// mid-way, error documents in 200 answers, addressing through a proxy. A local fake server
// answers with scripted responses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "src/errors/store_errors.h"
#include "src/platform/s3/body_sources.h"
#include "src/platform/s3/managed_download.h"
#include "src/platform/s3/managed_upload.h"
#include "src/platform/s3/s3_client.h"
#include "src/platform/s3/sigv4_signer.h"
#include "tests/support/local_server.h"
#include "tests/support/scoped_env.h"

namespace bf {
namespace {

using testing::headerOf;
using testing::httpAnswer;
using testing::LocalServer;
using testing::requestLine;
using testing::SeenRequest;

// Runs the client and the managed transfers against a server in the test process and checks both
// sides: the error or bytes the caller got, and the requests the server recorded. Typically a test
// starts a server whose handler picks the answer, takes a client for its address from a Fake,
// makes its calls and then reads seen(). The Fake's sleep hook notes a backoff instead of waiting
// it out and its clock stands still, so retries cost no time and signing dates are known. Because
// that hook points back to the Fake, the Fake has to outlive the calls of its clients.
struct Fake {
  // The managed transfers retry from several worker threads at once.
  std::mutex waitsLock;
  // The delays asked for, in the order the hook was called. Clients made by the same Fake append
  // to the same list.
  std::vector<std::chrono::milliseconds> waits;
  // Makes a new client on each call. The check on create is an EXPECT because a fatal ASSERT can
  // stand only in a function returning void; if create fails, the test is marked as failed but
  // goes on with whatever c holds.
  std::shared_ptr<S3Client> client(const std::string& endpoint, int maxRetries = 3,
                                   std::string access = "AK", std::string secret = "SK") {
    S3Options o;
    o.endpoint = endpoint;
    o.accessKey = std::move(access);
    o.secretKey = std::move(secret);
    o.maxRetries = maxRetries;
    o.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> hold(waitsLock);
      waits.push_back(d);
    };
    // This Unix time is the instant that the signing test expects as 20231114T221320Z; change one
    // and the other has to follow.
    o.clock = [] { return std::chrono::system_clock::from_time_t(1700000000); };
    std::shared_ptr<S3Client> c;
    EXPECT_EQ(S3Client::create(o, &c), nullptr);
    return c;
  }
};

// The code goes into the XML as it is, without escaping, so it must be a plain name with no '<' or
// '&'.
std::string errorDoc(const std::string& code) {
  return "<Error><Code>" + code + "</Code><Message>m</Message></Error>";
}

// Each row scripts the answers and gives the number of requests that must reach the server. The
// limit counts retries, not requests: with maxRetries 2 and a lasting 500 the server sees 1 + 2 =
// 3 requests, and the caller gets the failure.
TEST(S3ClientFake, RetriesTransientFailuresOnly) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> answers;  // status, code
    int maxRetries;
    size_t wantRequests;
    int wantStatus;  // 0: success
  };
  std::vector<Case> cases = {
      {"slow down then ok", {{503, "SlowDown"}, {503, "SlowDown"}, {200, ""}}, 3, 3, 0},
      {"500 until the limit", {{500, "InternalError"}}, 2, 3, 500},
      {"no retries allowed", {{500, "InternalError"}}, 0, 1, 500},
      {"RequestTimeout 400", {{400, "RequestTimeout"}, {200, ""}}, 3, 2, 0},
      {"403 is final", {{403, "AccessDenied"}}, 3, 1, 403},
      {"404 is final", {{404, "NoSuchKey"}}, 3, 1, 404},
  };
  for (const auto& c : cases) {
    std::atomic<size_t> n{0};
    LocalServer srv([&](const SeenRequest&) {
      // The last answer repeats once the script runs out: with one scripted answer, requests 0, 1
      // and 2 are all served from index 0. A row needs at least one answer, since size() - 1 would
      // wrap around on an empty list.
      size_t i = std::min(n++, c.answers.size() - 1);
      auto [st, code] = c.answers[i];
      return httpAnswer(st, st == 200 ? "" : errorDoc(code));
    });
    Fake f;
    auto client = f.client(srv.url(""), c.maxRetries);
    Err e = client->deleteObject({"b", "k", ""});
    EXPECT_EQ(srv.seen().size(), c.wantRequests) << c.name;
    // A wait lies between two tries, so three requests mean two waits, and a final failure on the
    // first request means none.
    EXPECT_EQ(f.waits.size(), c.wantRequests - 1) << c.name;
    if (c.wantStatus == 0) {
      EXPECT_EQ(e, nullptr) << c.name << ": " << errText(e);
    } else {
      // findAs gives a raw pointer into the error, so e has to stay in scope while se is read.
      auto* se = findAs<S3Error>(e);
      ASSERT_NE(se, nullptr) << c.name;
      EXPECT_EQ(se->httpStatus(), c.wantStatus) << c.name;
    }
  }
}

// The two puts differ in where the bytes come from. Those from a body source are declared
// UNSIGNED-PAYLOAD, while those given in memory are hashed into the request; both carry the date
// of the fixed clock.
TEST(S3ClientFake, RequestsAreSignedWithTheSessionClock) {
  LocalServer srv([](const SeenRequest&) { return httpAnswer(200, ""); });
  Fake f;
  MemoryBody body("streamed");
  ASSERT_EQ(f.client(srv.url(""))->putObject({"b", "k", {}, "", &body, 8, ""}, nullptr), nullptr);
  ASSERT_EQ(f.client(srv.url(""))->putObject({"b", "k", {}, "", nullptr, 0, "memory"}, nullptr),
            nullptr);
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(headerOf(r, "X-Amz-Date"), "20231114T221320Z");
    // rfind with position 0 can match only at the start, so this is a prefix test. What follows
    // the credential scope, the signed headers and the signature, is not compared here.
    EXPECT_EQ(headerOf(r, "Authorization")
                  .rfind("AWS4-HMAC-SHA256 Credential=AK/20231114/us-east-1/s3/aws4_request, ", 0),
              0u)
        << r.head;
  }
  EXPECT_EQ(headerOf(seen[0], "X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(seen[0].body, "streamed");
  EXPECT_EQ(headerOf(seen[1], "X-Amz-Content-Sha256"), sha256Hex("memory"));
}

TEST(S3ClientFake, AnonymousRequestsAreUnsigned) {
  LocalServer srv([](const SeenRequest&) { return httpAnswer(200, ""); });
  Fake f;
  // The two words differ in case, so the match must ignore case. The request is still sent, just
  // without the signing headers.
  ASSERT_EQ(f.client(srv.url(""), 0, "Anonymous", "ANONYMOUS")->headBucket({"b"}), nullptr);
  auto r = srv.seen().at(0);
  EXPECT_EQ(headerOf(r, "Authorization"), "");
  EXPECT_EQ(headerOf(r, "X-Amz-Date"), "");
}

// A metadata entry that would end its header early or read as another header is refused
// before anything is sent, even unsigned, where no signature check would catch a forged header.
TEST(S3ClientFake, MetadataThatCannotBeAHeaderIsNeverSent) {
  LocalServer srv([](const SeenRequest&) { return httpAnswer(200, ""); });
  Fake f;
  auto client = f.client(srv.url(""), 0, "Anonymous", "ANONYMOUS");
  // The first three rows spoil the value and the other four the name. The NUL value is built with
  // an explicit length of 3, because a plain literal would end at the NUL and pass as "x".
  const Metadata refused[] = {
      {{"a", "x\r\nX-Amz-Meta-Forged: 1"}},
      {{"a", "x\nX-Forged: 1"}},
      {{"a", std::string("x\0y", 3)}},
      {{"a:b", "1"}},
      {{"a b", "1"}},
      {{"a\r\nX-Forged", "1"}},
      {{"", "1"}},
  };
  for (const Metadata& md : refused) {
    Err e = client->putObject({"b", "k", md, "", nullptr, 0, "data"}, nullptr);
    auto* se = findAs<S3Error>(e);
    ASSERT_NE(se, nullptr) << md.begin()->first;
    EXPECT_EQ(se->code(), "InvalidArgument");
    // The error text must not carry the line breaks of the refused entry either, or it would
    // spread over several lines where it is printed.
    EXPECT_EQ(se->text().find_first_of("\r\n"), std::string::npos) << se->text();
  }
  // Checked once after the loop, so a single request from any of the refused rows fails it.
  EXPECT_TRUE(srv.seen().empty());

  // The counterpart to the refusals: the same client and server do pass on a well-formed entry, so
  // the empty list above is not due to a broken connection.
  ASSERT_EQ(client->putObject({"b", "k", {{"colour", "red"}}, "", nullptr, 0, "data"}, nullptr),
            nullptr);
  ASSERT_EQ(srv.seen().size(), 1u);
  EXPECT_EQ(headerOf(srv.seen()[0], "X-Amz-Meta-colour"), "red");
}

// Serves one object; the first GET starting at each offset of `breakAt` breaks after `cut`
// bytes.
class BreakingObjectServer {
 public:
  // The body must not be empty, because answer() computes the last offset as size() - 1.
  BreakingObjectServer(std::string body, size_t cut, std::set<size_t> breakAt)
      : body_(std::move(body)),
        cut_(cut),
        breakAt_(std::move(breakAt)),
        srv_([this](const SeenRequest& r) { return answer(r); }) {}
  std::string url() const { return srv_.url(""); }
  std::vector<SeenRequest> seen() { return srv_.seen(); }

 private:
  // Understands no range, "bytes=first-last" and "bytes=first-", with first inside the body. For
  // "bytes=100-899", substr(6) leaves "100-899", stoul stops at the '-' and gives 100, and the
  // text after the '-' gives 899; a last offset past the end is cut to the end.
  std::string answer(const SeenRequest& r) {
    std::string range = headerOf(r, "Range");
    size_t first = 0, last = body_.size() - 1;
    if (!range.empty()) {
      first = std::stoul(range.substr(6));
      std::string rest = range.substr(range.find('-') + 1);
      if (!rest.empty()) last = std::min<size_t>(std::stoul(rest), body_.size() - 1);
    }
    std::string part = body_.substr(first, last - first + 1);
    // Content-Length announces the full part even when the answer will be cut, which is how the
    // client can tell that bytes are missing.
    std::string head =
        std::string(range.empty() ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 Partial\r\n") +
        "ETag: \"e1\"\r\nContent-Length: " + std::to_string(part.size()) + "\r\n";
    if (!range.empty()) {
      head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
              std::to_string(body_.size()) + "\r\n";
    }
    // Parts can be requested from several threads at once, and the check below also changes
    // breakAt_.
    std::lock_guard<std::mutex> g(mu_);
    // erase returns 1 only while the offset is still listed, so a second request from the same
    // offset is served whole. The size is tested first, so a part too short to be cut keeps its
    // entry.
    bool breakNow = part.size() > cut_ && breakAt_.erase(first) > 0;
    if (breakNow) return head + "Connection: close\r\n\r\n" + part.substr(0, cut_);
    return head + "\r\n" + part;
  }

  std::string body_;
  size_t cut_;
  std::mutex mu_;
  std::set<size_t> breakAt_;
  // Declared last on purpose of order: members are built from top to bottom and destroyed in
  // reverse, so the handler never runs before the body, the lock and the offsets exist, nor after
  // they are gone.
  LocalServer srv_;
};

// The first answer breaks after 300 bytes and the client has to ask for the rest. For
// "bytes=100-899" the bytes 100 to 399 arrive, so the second request is "bytes=400-899" and brings
// the remaining 500 of 800.
TEST(S3ClientFake, BrokenBodyResumesFromTheNextMissingByte) {
  std::string body(1000, '\0');
  // Neighbouring bytes differ and the pattern repeats only after 256, so a resume that is off by a
  // few bytes shows in the comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  struct Case {
    const char* range;
    size_t first;
    const char* resumed;
  } cases[] = {{"", 0, "bytes=300-"}, {"bytes=100-899", 100, "bytes=400-899"}};
  for (const auto& c : cases) {
    BreakingObjectServer srv(body, 300, {c.first});
    Fake f;
    auto client = f.client(srv.url());
    std::string got;
    ObjectInfo info;
    int64_t delivered = 0;
    Err e = client->getObject(
        {"b", "k", c.range, std::nullopt},
        [&](const char* d, size_t n) -> Err {
          got.append(d, n);
          return nullptr;
        },
        &info, &delivered);
    ASSERT_EQ(e, nullptr) << errText(e);
    std::string want = std::string(c.range).empty() ? body : body.substr(100, 800);
    EXPECT_TRUE(got == want) << c.range;
    // The count covers both answers together, not just the last one.
    EXPECT_EQ(delivered, static_cast<int64_t>(want.size()));
    auto seen = srv.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(headerOf(seen[1], "Range"), c.resumed);
    // Without this condition an object replaced between the two requests would be joined from two
    // different versions.
    EXPECT_EQ(headerOf(seen[1], "If-Match"), "\"e1\"") << "resumed from the same version";
  }
}

// 10000 bytes in parts of 4096 give 0-4095, 4096-8191 and 8192-9999. The last part has 1808 bytes,
// still more than the cut of 1500, so all three break and resume at 1500, 5596 and 9692.
TEST(S3ClientFake, DownloaderResumesBrokenPartsWithoutRedelivery) {
  std::string body(10000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + 1);
  BreakingObjectServer srv(body, 1500, {0, 4096, 8192});
  Fake f;
  auto client = f.client(srv.url(), 3);
  struct Writer : PositionedWriter {
    std::mutex mu;
    std::string data = std::string(10000, '\0');
    // Counts the writes to each byte. Comparing data alone would miss a redelivery, since writing
    // the same bytes twice leaves the same content.
    std::vector<int> hits = std::vector<int>(10000, 0);
    Err WriteAt(const char* d, size_t n, int64_t off) override {
      std::lock_guard<std::mutex> g(mu);
      for (size_t i = 0; i < n; ++i) ++hits[static_cast<size_t>(off) + i];
      std::memcpy(data.data() + off, d, n);
      return nullptr;
    }
  } w;
  ManagedDownloader d(client, {4096, 3});
  int64_t n = 0;
  Err e = d.download(&w, {"b", "k", "", std::nullopt}, &n);
  ASSERT_EQ(e, nullptr) << errText(e);
  EXPECT_EQ(n, 10000);
  EXPECT_TRUE(w.data == body);
  EXPECT_EQ(std::count(w.hits.begin(), w.hits.end(), 1), 10000) << "each byte written once";
  // The order in which parts arrive is not fixed, so the ranges are compared as a multiset, which
  // still notices a request made twice.
  std::multiset<std::string> ranges;
  for (const auto& r : srv.seen()) ranges.insert(headerOf(r, "Range"));
  EXPECT_EQ(ranges,
            (std::multiset<std::string>{"bytes=0-4095", "bytes=1500-4095", "bytes=4096-8191",
                                        "bytes=5596-8191", "bytes=8192-9999", "bytes=9692-9999"}));
}

// A 200 status does not prove success for these calls, because the body may hold an error
// document. The handler sends one for a POST naming an upload id and a copy result for anything
// else.
TEST(S3ClientFake, ErrorDocumentInA200Answer) {
  LocalServer srv([](const SeenRequest& r) {
    if (requestLine(r).find("uploadId=") != std::string::npos &&
        requestLine(r).rfind("POST", 0) == 0) {
      return httpAnswer(200, "<?xml version=\"1.0\"?>\n" + errorDoc("InternalError"));
    }
    return httpAnswer(200, "<CopyObjectResult><ETag>\"x\"</ETag></CopyObjectResult>");
  });
  Fake f;
  // With no retries each call makes one request, so seen().back() is the request of the call just
  // made.
  auto client = f.client(srv.url(""), 0);
  Err e = client->completeMultipartUpload({"b", "k", "id", {{1, "\"a\""}}}, nullptr);
  auto* se = findAs<S3Error>(e);
  ASSERT_NE(se, nullptr) << errText(e);
  EXPECT_EQ(se->code(), "InternalError");
  // The error keeps the status that was really received, so code that judges by status alone would
  // take this for a success.
  EXPECT_EQ(se->httpStatus(), 200);
  CopyObjectOutput out;
  ASSERT_EQ(client->copyObject({"b", "k", "src", "d/a+b c", "COPY", {}, "", ""}, &out), nullptr);
  EXPECT_EQ(out.etag, "\"x\"");
  // The separator after the bucket is a plain '/'; the key is escaped, its own '/' too.
  EXPECT_EQ(headerOf(srv.seen().back(), "X-Amz-Copy-Source"), "src/d%2Fa%2Bb%20c");
  EXPECT_EQ(headerOf(srv.seen().back(), "X-Amz-Copy-Source-If-Match"), "");

  // A copy pinned to the version its caller saw names its ETag and its Last-Modified (as an HTTP
  // date) in the preconditions, whole and part copy.
  SysTime seen;
  ASSERT_TRUE(parseHttpDate("Mon, 02 Jan 2006 15:04:05 GMT", &seen));
  ASSERT_EQ(client->copyObject({"b", "k", "src", "s", "COPY", {}, "", "\"e1\"", seen}, &out),
            nullptr);
  EXPECT_EQ(headerOf(srv.seen().back(), "X-Amz-Copy-Source-If-Match"), "\"e1\"");
  EXPECT_EQ(headerOf(srv.seen().back(), "X-Amz-Copy-Source-If-Unmodified-Since"),
            "Mon, 02 Jan 2006 15:04:05 GMT");
  std::string partEtag;
  HeaderList partHeaders;
  ASSERT_EQ(client->uploadPartCopy({"b", "k", "id", 1, "src", "s", "bytes=0-9", "\"e2\"", seen},
                                   &partEtag, &partHeaders),
            nullptr);
  EXPECT_EQ(headerOf(srv.seen().back(), "X-Amz-Copy-Source-If-Match"), "\"e2\"");
  EXPECT_EQ(headerOf(srv.seen().back(), "X-Amz-Copy-Source-If-Unmodified-Since"),
            "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_TRUE(findHeader(partHeaders, "Content-Length")) << "the part answer's headers are kept";
  // Unpinned: neither condition.
  ASSERT_EQ(client->uploadPartCopy({"b", "k", "id", 1, "src", "s", "bytes=0-9", ""}, &partEtag),
            nullptr);
  EXPECT_EQ(headerOf(srv.seen().back(), "X-Amz-Copy-Source-If-Match"), "");
  EXPECT_EQ(headerOf(srv.seen().back(), "X-Amz-Copy-Source-If-Unmodified-Since"), "");
}

// 11 MiB in parts of 5 MiB make three parts of 5, 5 and 1 MiB. The second is refused, so the third
// must not be sent, the upload is aborted, and the error returned names the upload id and keeps
// the refusal as its cause.
TEST(S3ClientFake, UploaderAbortsAFailedMultipartUpload) {
  std::mutex mu;
  std::vector<std::string> lines;
  LocalServer srv([&](const SeenRequest& r) {
    std::string line = requestLine(r);
    {
      std::lock_guard<std::mutex> g(mu);
      lines.push_back(line);
    }
    // "?uploads" matches only the request that starts the upload: the later ones contain
    // "uploadId=", which differs after "upload".
    if (line.find("?uploads") != std::string::npos) {
      return httpAnswer(200,
                        "<InitiateMultipartUploadResult><UploadId>UP1</UploadId>"
                        "</InitiateMultipartUploadResult>");
    }
    if (line.find("partNumber=2") != std::string::npos)
      return httpAnswer(403, errorDoc("AccessDenied"));
    if (line.rfind("DELETE", 0) == 0) return httpAnswer(204, "");
    return httpAnswer(200, "", "ETag: \"p\"\r\n");
  });
  Fake f;
  auto client = f.client(srv.url(""), 0);
  MemoryBody body(std::string(11 << 20, 'u'));
  ManagedUploader up(client, {5 << 20, 10000, 1, false});
  Err e = up.upload({"b", "k", {}, "", &body, body.size(), {}}, nullptr);
  auto* mp = findAs<MultipartUploadError>(e);
  ASSERT_NE(mp, nullptr) << errText(e);
  EXPECT_EQ(mp->uploadId(), "UP1");
  auto* cause = findAs<S3Error>(mp->cause());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->code(), "AccessDenied");
  // The handler writes lines under the same lock from the server's side.
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(lines.back(), "DELETE /b/k?uploadId=UP1 HTTP/1.1");
  for (const auto& l : lines) EXPECT_EQ(l.find("partNumber=3"), std::string::npos) << "stopped";
}

// The host name is under the reserved .invalid domain and cannot be resolved, so an answer shows
// that the request went through the proxy. A proxied request names the full URL in its first line,
// which lets the test see host and path together.
TEST(S3ClientFake, AddressingThroughAnEnvironmentProxy) {
  LocalServer proxy([](const SeenRequest&) { return httpAnswer(200, ""); });
  // The client reads the proxy variables when it is created; all three are back as they were
  // when the test ends, also when an assertion ends it early.
  testutil::ScopedEnv httpProxy("http_proxy", proxy.url(""));
  // An inherited exemption list could send the request past the proxy, so both spellings are
  // cleared.
  testutil::ScopedEnv noProxy("no_proxy", std::nullopt);
  testutil::ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  // The order matters below: seen[0] is the path-style request, seen[1] the one with the bucket
  // moved into the host name. In both, "//" and ".." stay as they are and only the space is
  // escaped.
  for (bool vhost : {false, true}) {
    S3Options o;
    o.endpoint = "http://store.invalid:9000";
    o.virtualHostedStyle = vhost;
    o.accessKey = o.secretKey = "anonymous";
    o.maxRetries = 0;
    std::shared_ptr<S3Client> c;
    ASSERT_EQ(S3Client::create(o, &c), nullptr);
    ObjectInfo info;
    Err e = c->headObject({"bkt", "dir//a b/../c"}, &info);
    EXPECT_EQ(e, nullptr) << errText(e);
  }
  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(requestLine(seen[0]), "HEAD http://store.invalid:9000/bkt/dir//a%20b/../c HTTP/1.1");
  EXPECT_EQ(headerOf(seen[0], "Host"), "store.invalid:9000");
  EXPECT_EQ(requestLine(seen[1]), "HEAD http://bkt.store.invalid:9000/dir//a%20b/../c HTTP/1.1");
  EXPECT_EQ(headerOf(seen[1], "Host"), "bkt.store.invalid:9000");
}

// create judges the endpoint by its text, with no server running here. A missing scheme and a base
// path are accepted; a scheme other than http or https, an empty host and user information are
// refused.
TEST(S3ClientFake, EndpointsAreChecked) {
  struct Case {
    const char* endpoint;
    bool ok;
  } cases[] = {{"http://127.0.0.1:8000", true},
               {"https://s3.example.com/base/", true},
               {"s3.example.com", true},
               {"ftp://x", false},
               {"http://", false},
               {"http://user@host", false}};
  for (const auto& c : cases) {
    S3Options o;
    o.endpoint = c.endpoint;
    std::shared_ptr<S3Client> client;
    EXPECT_EQ(S3Client::create(o, &client) == nullptr, c.ok) << c.endpoint;
  }
}

}  // namespace
}  // namespace bf
