// The checks a ranged download makes on every answer, against a local server that gives the
// wrong answers a real store does not: a body from another byte than asked, a body shorter than
// its range, a version that changes between blocks, and blocks beyond the blob's end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>

#include "src/platform/azure/azure_context.h"
#include "src/util/unique_fd.h"
#include "tests/support/local_server.h"

namespace bf::azure {
namespace {

using bf::testing::httpAnswer;
using bf::testing::LocalServer;
using bf::testing::SeenRequest;

constexpr int64_t kBlobSize = 3000;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

bool requestedRange(const std::string& head, int64_t* first, int64_t* last) {
  std::smatch m;
  static const std::regex re("x-ms-range: bytes=([0-9]+)-([0-9]+)");
  if (!std::regex_search(head, m, re)) return false;
  *first = std::stoll(m[1]);
  *last = std::stoll(m[2]);
  return true;
}

// A 206 answer for [first, last] of the blob, with the given Content-Range start and ETag, and
// only `bodyBytes` of the range's bytes (all when negative).
std::string ranged(const std::string& blob, int64_t first, int64_t last, int64_t claimedFirst,
                   const std::string& etag, int64_t bodyBytes = -1) {
  last = std::min(last, static_cast<int64_t>(blob.size()) - 1);
  std::string part =
      blob.substr(static_cast<size_t>(claimedFirst), static_cast<size_t>(last - first + 1));
  if (bodyBytes >= 0) part.resize(static_cast<size_t>(bodyBytes));
  const int64_t claimedLast = claimedFirst + static_cast<int64_t>(part.size()) - 1;
  return "HTTP/1.1 206 Partial\r\nContent-Length: " + std::to_string(part.size()) +
         "\r\nContent-Range: bytes " + std::to_string(claimedFirst) + "-" +
         std::to_string(claimedLast) + "/" + std::to_string(blob.size()) + "\r\nETag: " + etag +
         "\r\nLast-Modified: Mon, 02 Jan 2006 15:04:05 GMT\r\n\r\n" + part;
}

std::shared_ptr<AzureContext> contextFor(const LocalServer& s) {
  AzureOptions o;
  o.serviceUrl = s.url("/acct");
  o.accountName = "acct";
  o.accountKey = "AAAA";
  o.retry.maxRetries = 0;
  std::shared_ptr<AzureContext> c;
  EXPECT_EQ(AzureContext::create(o, &c), nullptr);
  return c;
}

TEST(AzureDownloadChecks, WrongAnswersFailBeforeTheirBytesAreWritten) {
  const std::string blob = pattern(kBlobSize);
  std::string replacement = blob;
  std::reverse(replacement.begin(), replacement.end());
  enum class Fault {
    kNone,
    kWrongStart,
    kShortRange,
    kOtherVersion,  // the second block, and only it, always of another version
    kOtherTotal,    // the second block, and only it, always states another blob size
    kReplaced,      // replaced when the second block is asked; If-Match ignored from then on
  };
  struct Case {
    const char* name;
    Fault fault;
    bool ok;
  };
  const Case cases[] = {
      {"correct answers", Fault::kNone, true},
      {"second block answered from byte 0", Fault::kWrongStart, false},
      {"second block shorter than asked, blob longer", Fault::kShortRange, false},
      {"second block of another version", Fault::kOtherVersion, false},
      {"second block states another size", Fault::kOtherTotal, false},
      {"replaced between blocks, If-Match ignored", Fault::kReplaced, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> replaced{false};
    LocalServer server([&](const SeenRequest& r) -> std::string {
      int64_t first, last;
      if (!requestedRange(r.head, &first, &last)) return httpAnswer(400, "");
      const bool second = first == 1000;
      if (second && c.fault == Fault::kReplaced) replaced = true;
      if (replaced) return ranged(replacement, first, last, first, "\"v2\"");
      if (second && c.fault == Fault::kWrongStart) return ranged(blob, first, last, 0, "\"v1\"");
      if (second && c.fault == Fault::kShortRange) {
        return ranged(blob, first, last, first, "\"v1\"", 10);
      }
      if (second && c.fault == Fault::kOtherVersion) {
        return ranged(blob, first, last, first, "\"v2\"");
      }
      std::string a = ranged(blob, first, last, first, "\"v1\"");
      if (second && c.fault == Fault::kOtherTotal) {
        const std::string from = "/" + std::to_string(kBlobSize) + "\r\n";
        a.replace(a.find(from), from.size(), "/5000\r\n");
      }
      return a;
    });
    auto ctx = contextFor(server);
    char path[] = "/tmp/bf-az-checks-XXXXXX";
    UniqueFd fd(::mkostemp(path, O_CLOEXEC));
    ::unlink(path);
    DownloadResult res;
    // One request at a time, so the second block always comes after the first.
    Err e = ctx->downloadToFile("c", "b", fd.get(), 0, kBlobSize, {1000, 1}, &res);
    EXPECT_EQ(e == nullptr, c.ok) << (e ? e->text() : "no error");
    std::string got(kBlobSize, '\0');
    ssize_t n = ::pread(fd.get(), got.data(), got.size(), 0);
    auto seen = server.seen();
    if (c.fault == Fault::kReplaced) {
      // Started again from the version the second block showed: every byte is of it.
      EXPECT_EQ(n, kBlobSize);
      EXPECT_TRUE(got == replacement) << "the file mixes the two versions";
      EXPECT_EQ(res.etag, "\"v2\"");
      EXPECT_EQ(res.written, kBlobSize);
    } else if (c.ok) {
      EXPECT_EQ(n, kBlobSize);
      EXPECT_TRUE(got == blob);
      EXPECT_EQ(res.etag, "\"v1\"");
      EXPECT_EQ(res.blobSize, kBlobSize);
      EXPECT_EQ(formatRFC3339UTC(res.lastModifiedTime), "2006-01-02T15:04:05Z");
    } else {
      // Nothing of the wrong answer reached the file beyond the first block (a short body's
      // bytes are the right ones, only too few).
      got.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (c.fault != Fault::kShortRange) {
        EXPECT_LE(n, 1000);
      }
    }
    if (c.fault == Fault::kOtherVersion || c.fault == Fault::kOtherTotal) {
      // Each disagreement started the transfer again, a bounded number of times: one or two
      // requests per transfer (a transfer pinned to the second block's version ends at the
      // first block).
      EXPECT_NE(findAs<VersionChangedError>(e), nullptr) << (e ? e->text() : "no error");
      EXPECT_GT(seen.size(), static_cast<size_t>(kMaxVersionRestarts));
      EXPECT_LE(seen.size(), static_cast<size_t>(2 * (kMaxVersionRestarts + 1)));
    }
    // Every request after the first is pinned to a version.
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_NE(seen[i].head.find("If-Match: \"v"), std::string::npos) << seen[i].head;
    }
  }
}

// A range that reaches past the blob's end, cut into blocks: blocks beyond the end hold nothing
// and the download succeeds with the bytes that exist; without an answer that shows the end,
// the refusal stands.
TEST(AzureDownloadChecks, BlocksBeyondTheEndOfTheBlob) {
  const std::string blob = pattern(kBlobSize);
  for (bool firstRefused : {false, true}) {
    SCOPED_TRACE(firstRefused ? "every block refused" : "range past the end");
    LocalServer server([&](const SeenRequest& r) -> std::string {
      int64_t first, last;
      if (!requestedRange(r.head, &first, &last)) return httpAnswer(400, "");
      if (first >= kBlobSize || firstRefused) {
        return httpAnswer(416, "", "x-ms-error-code: InvalidRange\r\n");
      }
      return ranged(blob, first, last, first, "\"v1\"");
    });
    auto ctx = contextFor(server);
    char path[] = "/tmp/bf-az-beyond-XXXXXX";
    UniqueFd fd(::mkostemp(path, O_CLOEXEC));
    ::unlink(path);
    DownloadResult res;
    Err e = ctx->downloadToFile("c", "b", fd.get(), 1500, 4000, {1000, 3}, &res);
    if (firstRefused) {
      EXPECT_NE(e, nullptr);
      continue;
    }
    ASSERT_EQ(e, nullptr) << e->text();
    EXPECT_EQ(res.written, kBlobSize - 1500);
    std::string got(kBlobSize, '\0');
    ASSERT_EQ(::pread(fd.get(), got.data(), got.size(), 0), kBlobSize);
    EXPECT_TRUE(got.substr(1500) == blob.substr(1500));
  }
}

}  // namespace
}  // namespace bf::azure
