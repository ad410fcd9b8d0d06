// The request pipeline against a local HTTP server that produces the faults a real store
// cannot be made to produce on demand: bodies broken mid-way, throttling answers, and what
// exactly goes on the wire.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <regex>

#include "src/errors/store_errors.h"
#include "src/platform/azure/azure_context.h"
#include "src/util/md5.h"
#include "src/util/unique_fd.h"
#include "tests/support/local_server.h"

namespace bf::azure {
namespace {

using bf::testing::httpAnswer;
using bf::testing::LocalServer;
using bf::testing::SeenRequest;

std::shared_ptr<AzureContext> contextFor(const LocalServer& s, int maxRetries = 3) {
  AzureOptions o;
  o.serviceUrl = s.url("/acct");
  o.accountName = "acct";
  o.accountKey = "AAAA";
  o.retry.maxRetries = maxRetries;
  o.retry.retryDelay = std::chrono::milliseconds(1);
  std::shared_ptr<AzureContext> c;
  EXPECT_EQ(AzureContext::create(o, &c), nullptr);
  return c;
}

// The byte range a request asks for with x-ms-range.
bool requestedRange(const std::string& head, int64_t* first, int64_t* last) {
  std::smatch m;
  static const std::regex re("x-ms-range: bytes=([0-9]+)-([0-9]+)");
  if (!std::regex_search(head, m, re)) return false;
  *first = std::stoll(m[1]);
  *last = std::stoll(m[2]);
  return true;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

TEST(RequestPipeline, BrokenBodyIsResumedFromTheNextMissingByte) {
  const std::string blob = pattern(3000);
  std::atomic<int> broken{0};
  // Every first answer for a block stops after 100 bytes and closes the connection.
  LocalServer server([&](const SeenRequest& r) -> std::string {
    int64_t first, last;
    if (!requestedRange(r.head, &first, &last)) return httpAnswer(400, "");
    std::string part =
        blob.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
    std::string head = "HTTP/1.1 206 Partial\r\nContent-Length: " + std::to_string(part.size()) +
                       "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                       std::to_string(last) + "/3000\r\n";
    if (first % 1000 == 0 && part.size() > 100) {
      ++broken;
      return head + "Connection: close\r\n\r\n" + part.substr(0, 100);
    }
    return head + "\r\n" + part;
  });
  auto ctx = contextFor(server);
  char path[] = "/tmp/bf-az-resume-XXXXXX";
  UniqueFd fd(::mkostemp(path, O_CLOEXEC));
  ::unlink(path);
  int64_t written = 0;
  ASSERT_EQ(ctx->downloadToFile("c", "b", fd.get(), 0, 3000, {1000, 2}, &written), nullptr);
  EXPECT_EQ(written, 3000);
  EXPECT_EQ(broken.load(), 3);
  std::string got(3000, '\0');
  ASSERT_EQ(::pread(fd.get(), got.data(), got.size(), 0), 3000);
  EXPECT_TRUE(got == blob);
  // Each block was asked for twice: whole, then from byte 100 of the block on.
  int resumed = 0;
  for (const auto& r : server.seen()) {
    int64_t first, last;
    ASSERT_TRUE(requestedRange(r.head, &first, &last));
    if (first % 1000 == 100) ++resumed;
  }
  EXPECT_EQ(resumed, 3);
}

TEST(RequestPipeline, RetriesThrottlingButNotRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // in order; the last repeats
    int maxRetries;
    int wantRequests;
    std::string wantCode;  // "" for success
  };
  const std::string busy =
      httpAnswer(503, "<Error><Code>ServerBusy</Code><Message>slow down</Message></Error>",
                 "Content-Type: application/xml\r\n");
  const std::string gone = httpAnswer(404, "", "x-ms-error-code: BlobNotFound\r\n");
  const std::string ok = httpAnswer(200, "");
  // A body refused for its Content-MD5, by the service and by the emulator.
  const std::string md5 =
      httpAnswer(400, "<Error><Code>Md5Mismatch</Code><Message>differs</Message></Error>",
                 "x-ms-error-code: Md5Mismatch\r\n");
  const std::string emulatorMd5 =
      httpAnswer(400,
                 "<Error><Code>InvalidOperation</Code><Message>Provided contentMD5 doesn't match.\n"
                 "RequestId:1</Message></Error>",
                 "x-ms-error-code: InvalidOperation\r\n");
  const std::string invalid =
      httpAnswer(400, "<Error><Code>InvalidOperation</Code><Message>other</Message></Error>",
                 "x-ms-error-code: InvalidOperation\r\n");
  const Case cases[] = {
      {"busy twice, then success", {busy, busy, ok}, 3, 3, ""},
      {"busy until the retries run out", {busy}, 2, 3, "503 ServerBusy"},
      {"not found is final", {gone}, 3, 1, "404 BlobNotFound"},
      {"body refused for its MD5 once", {md5, ok}, 3, 2, ""},
      {"body refused for its MD5 on every try", {md5}, 3, 4, "400 Md5Mismatch"},
      {"the emulator's form of the refusal", {emulatorMd5}, 1, 2, "400 Md5Mismatch"},
      {"another invalid operation is final", {invalid}, 3, 1, "400 InvalidOperation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> n{0};
    LocalServer server([&](const SeenRequest&) {
      size_t i = n++;
      return c.answers[std::min(i, c.answers.size() - 1)];
    });
    auto ctx = contextFor(server, c.maxRetries);
    Err e = ctx->deleteBlob("c", "b");
    EXPECT_EQ(static_cast<int>(server.seen().size()), c.wantRequests);
    if (c.wantCode.empty()) {
      EXPECT_EQ(e, nullptr) << errText(e);
    } else {
      const auto* ae = findAs<AzureError>(e);
      ASSERT_NE(ae, nullptr) << errText(e);
      EXPECT_EQ(std::to_string(ae->httpStatus()) + " " + ae->serviceCode(), c.wantCode);
    }
  }
}

TEST(RequestPipeline, WhatGoesOnTheWire) {
  LocalServer server([](const SeenRequest&) {
    return httpAnswer(200, "<EnumerationResults><Blobs/><NextMarker/></EnumerationResults>");
  });
  auto ctx = contextFor(server);
  BlobPage page;
  ASSERT_EQ(ctx->listBlobs("cont", {"a b&c=d/é", "/", 5, "2!8!x=="}, &page), nullptr);
  ASSERT_EQ(ctx->createContainer("cont"), nullptr);
  UploadOptions small;
  small.blockSize = 4;
  small.metadata = {{"zel_uid", "5"}};
  ASSERT_EQ(ctx->uploadStream("cont", "dir/x y", AzureContext::stringReader("0123456789"), small),
            nullptr);
  std::vector<SeenRequest> seen = server.seen();
  ASSERT_EQ(seen.size(), 6u);  // list, create, three blocks, commit

  auto line = [&](size_t i) { return seen[i].head.substr(0, seen[i].head.find("\r\n")); };
  EXPECT_EQ(line(0),
            "GET /acct/cont?restype=container&comp=list&prefix=a%20b%26c%3Dd%2F%C3%A9"
            "&delimiter=%2F&maxresults=5&marker=2%218%21x%3D%3D HTTP/1.1");
  EXPECT_EQ(line(1), "PUT /acct/cont?restype=container HTTP/1.1");
  // The block names are the upload's own (its tag, then the index): the list commits exactly the
  // three that were sent, in order.
  std::vector<std::string> ids;
  for (size_t i = 2; i <= 4; ++i) {
    const std::string prefix = "PUT /acct/cont/dir/x%20y?comp=block&blockid=";
    ASSERT_EQ(line(i).rfind(prefix, 0), 0u) << line(i);
    std::string id =
        line(i).substr(prefix.size(), line(i).find(' ', prefix.size()) - prefix.size());
    ASSERT_EQ(id.substr(id.size() - 3), "%3D") << id;
    ids.push_back(id.substr(0, id.size() - 3) + "=");
    EXPECT_EQ(ids.back().size(), ids.front().size());
  }
  EXPECT_EQ(line(5), "PUT /acct/cont/dir/x%20y?comp=blocklist HTTP/1.1");
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(line(i));
    const std::string& h = seen[i].head;
    EXPECT_NE(h.find("x-ms-version: " + std::string(kApiVersion) + "\r\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(h, std::regex("x-ms-date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} "
                                                "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n")));
    EXPECT_NE(h.find("Authorization: SharedKey acct:"), std::string::npos);
    // Every request that may carry a body states its length, also when it is empty.
    if (h.rfind("PUT", 0) == 0) {
      EXPECT_NE(h.find("Content-Length: " + std::to_string(seen[i].body.size()) + "\r\n"),
                std::string::npos);
    }
  }
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[2].body + seen[3].body + seen[4].body, "0123456789");
  EXPECT_NE(seen[5].head.find("x-ms-meta-zel_uid: 5\r\n"), std::string::npos);
  EXPECT_EQ(seen[5].body, "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList><Latest>" + ids[0] +
                              "</Latest><Latest>" + ids[1] + "</Latest><Latest>" + ids[2] +
                              "</Latest></BlockList>");
}

// Put Block answers that name the block's MD5 (the service's Content-MD5) must name the one
// sent: another one fails the upload before the block list is committed.
TEST(RequestPipeline, BlockAnsweredWithAnotherMd5IsNeverCommitted) {
  struct Case {
    const char* name;
    std::string answeredMd5;  // "" for none; "sent" for the request's own
    bool fails;
  };
  const Case cases[] = {
      {"its own MD5", "sent", false},
      {"no MD5 in the answer", "", false},
      {"another MD5", md5Base64(md5Of("other")), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer server([&](const SeenRequest& r) {
      std::string md5 = c.answeredMd5 == "sent" ? md5Base64(md5Of(r.body)) : c.answeredMd5;
      return httpAnswer(201, "", md5.empty() ? "" : "Content-MD5: " + md5 + "\r\n");
    });
    auto ctx = contextFor(server);
    UploadOptions opts;
    opts.blockSize = 4;
    opts.contentChecks = true;
    Err e = ctx->uploadStream("cont", "b", AzureContext::stringReader("0123456789"), opts);
    EXPECT_EQ(findAs<ContentMismatchError>(e) != nullptr, c.fails) << errText(e);
    bool committed = false;
    for (const SeenRequest& r : server.seen()) {
      committed = committed || r.head.find("comp=blocklist") != std::string::npos;
    }
    EXPECT_EQ(committed, !c.fails);
  }
}

}  // namespace
}  // namespace bf::azure
