// The managed downloader against a scripted local server: answers whose body does not start at
// the asked byte are refused before a byte is written, the answer reported for stamping is the
// one that delivered the data, and a refused thread start only means fewer workers.
#include "src/platform/s3/managed_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "src/errors/store_errors.h"
#include "src/util/thread_start.h"
#include "tests/support/local_server.h"

namespace bf {
namespace {

using testing::headerOf;
using testing::LocalServer;
using testing::SeenRequest;

std::shared_ptr<S3Client> clientFor(const LocalServer& srv) {
  S3Options o;
  o.endpoint = srv.url("");
  o.accessKey = "AK";
  o.secretKey = "SK";
  o.sleep = [](std::chrono::milliseconds) {};
  std::shared_ptr<S3Client> c;
  EXPECT_EQ(S3Client::create(o, &c), nullptr);
  return c;
}

std::string body(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + static_cast<size_t>(seed));
  return s;
}

// Collects what the downloader writes; counts every byte it receives.
struct Collector : PositionedWriter {
  std::mutex mu;
  std::string data;
  std::vector<int> hits;
  explicit Collector(size_t n) : data(n, '\0'), hits(n, 0) {}
  Err WriteAt(const char* d, size_t n, int64_t off) override {
    std::lock_guard<std::mutex> g(mu);
    if (static_cast<size_t>(off) + n > data.size()) return newError("write beyond the object");
    for (size_t i = 0; i < n; ++i) ++hits[static_cast<size_t>(off) + i];
    std::memcpy(data.data() + off, d, n);
    return nullptr;
  }
  size_t bytesAt(size_t from) {
    size_t n = 0;
    for (size_t i = from; i < hits.size(); ++i) n += static_cast<size_t>(hits[i]);
    return n;
  }
};

// One object answered as a store would, or misplaced in one of the ways below.
enum class Misplace {
  kNone,
  kFromZero,       // a range starting after 0 gets a 206 for bytes from 0
  kIgnoreRange,    // every range gets a 200 with the whole object
  kBreakThenWhole  // the first GET breaks after 300 bytes; the next gets a 200 with everything
};

std::string answer(const std::string& obj, const SeenRequest& r, Misplace m, bool* broken) {
  std::string range = headerOf(r, "Range");
  size_t first = 0, last = obj.size() - 1;
  if (!range.empty()) {
    first = std::stoul(range.substr(6));
    std::string rest = range.substr(range.find('-') + 1);
    if (!rest.empty()) last = std::min<size_t>(std::stoul(rest), obj.size() - 1);
  }
  const bool whole =
      range.empty() || m == Misplace::kIgnoreRange || (m == Misplace::kBreakThenWhole && *broken);
  if (m == Misplace::kFromZero && first > 0) {
    last -= first;
    first = 0;
  }
  if (whole) {
    first = 0;
    last = obj.size() - 1;
  }
  std::string part = obj.substr(first, last - first + 1);
  std::string head = whole ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 Partial Content\r\n";
  head += "ETag: \"e1\"\r\nContent-Length: " + std::to_string(part.size()) + "\r\n";
  if (!whole) {
    head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
            std::to_string(obj.size()) + "\r\n";
  }
  if (m == Misplace::kBreakThenWhole && !*broken) {
    *broken = true;
    return head + "Connection: close\r\n\r\n" + part.substr(0, 300);
  }
  return head + "\r\n" + part;
}

TEST(ManagedDownload, BodyNotStartingAtTheAskedByteIsNeverWritten) {
  const std::string obj = body(10000, 1);
  struct Case {
    const char* name;
    Misplace misplace;
    std::string range;  // "" for a whole download in parts of 4096
    bool ok;
    size_t firstBadOffset;  // no byte may arrive at or after this offset (when !ok)
  };
  const Case cases[] = {
      {"well-behaved ranged", Misplace::kNone, "bytes=100-", true, 0},
      {"well-behaved whole", Misplace::kNone, "", true, 0},
      {"ranged answered from byte 0", Misplace::kFromZero, "bytes=100-", false, 0},
      {"ranged answered whole", Misplace::kIgnoreRange, "bytes=100-", false, 0},
      // The first part starts at 0, so a whole answer to it is the whole object at once.
      {"whole answered whole", Misplace::kIgnoreRange, "", true, 0},
      {"later parts answered from byte 0", Misplace::kFromZero, "", false, 4096},
      {"resume answered whole", Misplace::kBreakThenWhole, "bytes=100-", false, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    bool broken = false;
    LocalServer srv([&](const SeenRequest& r) {
      std::lock_guard<std::mutex> g(mu);
      return answer(obj, r, c.misplace, &broken);
    });
    ManagedDownloader d(clientFor(srv), {4096, 3});
    Collector w(obj.size());
    int64_t written = 0;
    ObjectInfo info;
    Err e = d.download(&w, {"b", "k", c.range, std::nullopt}, &written, &info);
    const size_t from = c.range.empty() ? 0 : 100;
    const std::string want = obj.substr(from);
    if (c.ok) {
      ASSERT_EQ(e, nullptr) << errText(e);
      EXPECT_TRUE(w.data.substr(0, want.size()) == want);
      EXPECT_EQ(written, static_cast<int64_t>(want.size()));
      EXPECT_EQ(info.contentLength, static_cast<int64_t>(obj.size()));
      continue;
    }
    auto* se = findAs<S3Error>(e);
    ASSERT_NE(se, nullptr) << errText(e);
    EXPECT_EQ(se->code(), "UnexpectedContentRange") << se->text();
    EXPECT_EQ(w.bytesAt(c.firstBadOffset), 0u) << "bytes of a misplaced body were written";
    // What was written is correct and written once.
    for (size_t i = 0; i < c.firstBadOffset; ++i) {
      if (w.hits[i] == 0) continue;
      ASSERT_EQ(w.hits[i], 1) << "offset " << i;
      ASSERT_EQ(w.data[i], obj[from + i]) << "offset " << i;
    }
  }
}

// An answer that broke off before its first byte does not describe the data: when the object is
// replaced before the retry, the report names the version that was delivered.
TEST(ManagedDownload, AnswerOfTheDeliveredVersion) {
  const std::string v1 = body(1000, 1), v2 = body(1500, 2);
  std::atomic<int> n{0};
  LocalServer srv([&](const SeenRequest& r) -> std::string {
    if (n++ == 0) {
      return "HTTP/1.1 206 Partial Content\r\nETag: \"e1\"\r\nLast-Modified: Mon, 01 Jan 2024 "
             "00:00:00 GMT\r\nContent-Range: bytes 0-999/1000\r\nContent-Length: 1000\r\n"
             "Connection: close\r\n\r\n";
    }
    if (!headerOf(r, "If-Match").empty() && headerOf(r, "If-Match") != "\"e2\"") {
      return "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n";
    }
    return "HTTP/1.1 206 Partial Content\r\nETag: \"e2\"\r\nLast-Modified: Tue, 02 Jan 2024 "
           "00:00:00 GMT\r\nx-amz-meta-colour: blue\r\nContent-Range: bytes 0-1499/1500\r\n"
           "Content-Length: 1500\r\n\r\n" +
           v2;
  });
  ManagedDownloader d(clientFor(srv), {4096, 2});
  Collector w(v2.size());
  int64_t written = 0;
  ObjectInfo info;
  Err e = d.download(&w, {"b", "k", "", std::nullopt}, &written, &info);
  ASSERT_EQ(e, nullptr) << errText(e);
  EXPECT_TRUE(w.data == v2);
  EXPECT_EQ(info.etag, "\"e2\"");
  EXPECT_EQ(info.lastModifiedText, "Tue, 02 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(info.metadata["Colour"], "blue");
  EXPECT_EQ(info.contentLength, 1500);
}

// With thread starts refused the parts still all arrive, fetched by the threads there are (at
// least the calling one).
TEST(ManagedDownload, RefusedThreadStartsMeanFewerWorkers) {
  const std::string obj = body(20000, 3);
  LocalServer srv([&](const SeenRequest& r) {
    bool unused = false;
    return answer(obj, r, Misplace::kNone, &unused);
  });
  ManagedDownloader d(clientFor(srv), {1024, 8});
  for (int allowed : {0, 2}) {
    SCOPED_TRACE(allowed);
    Collector w(obj.size());
    int64_t written = 0;
    Err e;
    {
      ThreadStartLimitForTest limit(allowed);
      e = d.download(&w, {"b", "k", "", std::nullopt}, &written);
    }
    ASSERT_EQ(e, nullptr) << errText(e);
    EXPECT_TRUE(w.data == obj);
    EXPECT_EQ(std::count(w.hits.begin(), w.hits.end(), 1), static_cast<long>(obj.size()));
  }
}

// Each worker gathers its part's pieces into runs: no write spans two parts (two workers'
// streams), every byte arrives once, and the count is what the writer took. A writer failing
// midway ends the download with its own error; what it took before stays counted.
TEST(ManagedDownload, RunsStayInsideTheirPart) {
  const std::string obj = body(50000, 4);
  LocalServer srv([&](const SeenRequest& r) {
    bool unused = false;
    return answer(obj, r, Misplace::kNone, &unused);
  });
  struct Case {
    const char* name;
    DownloadOptions opts;
    std::string range;
  };
  const Case cases[] = {
      {"whole, runs shorter than parts", {8192, 3, 1000}, ""},
      {"whole, runs longer than parts", {4096, 3, 100000}, ""},
      {"whole, no runs", {4096, 3, 0}, ""},
      {"ranged", {4096, 3, 3000}, "bytes=7-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Runs : Collector {
      using Collector::Collector;
      std::vector<std::pair<int64_t, size_t>> writes;
      Err WriteAt(const char* d, size_t n, int64_t off) override {
        {
          std::lock_guard<std::mutex> g(mu);
          writes.emplace_back(off, n);
        }
        return Collector::WriteAt(d, n, off);
      }
    } w(obj.size());
    ManagedDownloader d(clientFor(srv), c.opts);
    int64_t written = 0;
    Err e = d.download(&w, {"b", "k", c.range, std::nullopt}, &written);
    ASSERT_EQ(e, nullptr) << errText(e);
    const std::string want = c.range.empty() ? obj : obj.substr(7);
    EXPECT_TRUE(w.data.substr(0, want.size()) == want);
    EXPECT_EQ(std::count(w.hits.begin(), w.hits.end(), 1), static_cast<long>(want.size()));
    EXPECT_EQ(written, static_cast<int64_t>(want.size()));
    if (!c.range.empty()) continue;
    const int64_t part = c.opts.partSize;
    for (const auto& [off, n] : w.writes) {
      ASSERT_EQ(off / part, (off + static_cast<int64_t>(n) - 1) / part)
          << "write at " << off << " of " << n;
    }
  }
}

TEST(ManagedDownload, WriterFailureMidwayEndsTheDownload) {
  const std::string obj = body(30000, 5);
  LocalServer srv([&](const SeenRequest& r) {
    bool unused = false;
    return answer(obj, r, Misplace::kNone, &unused);
  });
  for (const std::string& range : {std::string(), std::string("bytes=0-")}) {
    SCOPED_TRACE(range);
    // Fails every write at or beyond offset 12000.
    struct Failing : Collector {
      using Collector::Collector;
      Err WriteAt(const char* d, size_t n, int64_t off) override {
        if (off + static_cast<int64_t>(n) > 12000) return newError("disk full");
        return Collector::WriteAt(d, n, off);
      }
    } w(obj.size());
    ManagedDownloader d(clientFor(srv), {4096, 2, 1024});
    int64_t written = 0;
    Err e = d.download(&w, {"b", "k", range, std::nullopt}, &written);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->text(), "disk full");
    EXPECT_EQ(written, static_cast<int64_t>(w.bytesAt(0)));
    for (size_t i = 0; i < obj.size(); ++i) {
      if (w.hits[i] == 0) continue;
      ASSERT_EQ(w.hits[i], 1) << "offset " << i;
      ASSERT_EQ(w.data[i], obj[i]) << "offset " << i;
    }
  }
}

}  // namespace
}  // namespace bf
