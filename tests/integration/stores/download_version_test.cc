// "download" pinned to the object version of its first answer, on both stores, through the fault
// proxy: whatever the store answers, status 0 means the cached file holds exactly one version's
// bytes and its stamp names that version.
//
//  - A store that ignores If-Match on ranged reads: the object is replaced between the parts of
//    a whole download, and every answer the real store refuses (412) is rewritten into what such
//    a store sends, the asked range of the new version. The download starts again from the new
//    version and ends with exactly its bytes, content checks on or off.
//  - A first answer whose Content-Range states a smaller object size than the object has: the
//    later answers (and on Azure the properties answer) disagree, and the download starts again
//    or fails; it never ends 0 with the file cut to the smaller size.
//  - A ranged download beyond the end of an object that shrank below the cached size: 168, the
//    cached file left as it was and nothing stamped.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tests/integration/stores/store_ops_fixture.h"
#include "tests/integration/support/fault_proxy.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBlock = 64 * 1024;
constexpr size_t kObject = 4 * kBlock + 45056;  // 300 KiB: four whole blocks and a partial fifth
const std::vector<std::string> kPartOptions = {"-blocksize-kib", "64",
                                               "-internal-download-concurrency", "1"};

// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT") of t.
std::string httpDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The bytes asked by a GET's Range (S3) or x-ms-range (Azure): "bytes=FIRST-[LAST]".
bool askedRange(const std::string& request, size_t* first, std::optional<size_t>* last) {
  std::optional<std::string> r = headHeader(request, "Range");
  if (!r) r = headHeader(request, "x-ms-range");
  if (!r || r->rfind("bytes=", 0) != 0) return false;
  const size_t dash = r->find('-');
  if (dash == std::string::npos) return false;
  *first = std::stoull(r->substr(6, dash - 6));
  const std::string rest = r->substr(dash + 1);
  *last = rest.empty() ? std::nullopt : std::optional<size_t>(std::stoull(rest));
  return true;
}

// The object as it now is in the store, for answers the proxy makes up in its name.
struct Current {
  std::mutex mu;
  std::string data;
  std::string etag;
  std::string lastModified;  // HTTP date
};

// Rewrites the store's 412 to a GET pinned by If-Match into the answer of a store that ignores
// the condition: the asked range of the object as it now is.
void answerAsIfMatchIgnored(Current* now, const std::string& request, std::string* head,
                            std::string* body) {
  if (head->rfind("HTTP/1.1 412", 0) != 0) return;
  size_t first = 0;
  std::optional<size_t> last;
  if (!askedRange(request, &first, &last)) return;
  std::lock_guard<std::mutex> g(now->mu);
  const size_t size = now->data.size();
  if (first >= size) {
    *head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
            "\r\nContent-Length: 0\r\n\r\n";
    body->clear();
    return;
  }
  const size_t end = std::min(last.value_or(size - 1), size - 1);
  *body = now->data.substr(first, end - first + 1);
  *head =
      "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n"
      "Accept-Ranges: bytes\r\nx-ms-blob-type: BlockBlob\r\nContent-Range: bytes " +
      std::to_string(first) + "-" + std::to_string(end) + "/" + std::to_string(size) +
      "\r\nContent-Length: " + std::to_string(body->size()) + "\r\nETag: " + now->etag +
      "\r\nLast-Modified: " + now->lastModified + "\r\n\r\n";
}

class DownloadVersions : public StoreParamTest {
 protected:
  std::string tag() const override { return "pin"; }

  // The cache directory's names other than the cached file's (temporary files left behind).
  std::vector<std::string> othersBeside(const std::string& path) const {
    std::vector<std::string> others;
    const fs::path p(path);
    for (const auto& e : fs::directory_iterator(p.parent_path())) {
      if (e.path().filename() != p.filename()) others.push_back(e.path().filename());
    }
    return others;
  }

  RunOutput runDownload(const std::string& path, std::vector<std::string> extra, bool checksOff) {
    RunOptions o;
    o.env = {{"BLOBFERRY_CONTENT_CHECKS", checksOff ? "off" : "on"}};
    extra.insert(extra.begin(), {"-v", "-vm", "2", "-setetag"});
    return run(objectArgs("download", "obj", path, extra), {}, o);
  }
};

// ---- a store that ignores If-Match: the object replaced between parts ----

struct IgnoredCase {
  const char* name;
  bool checksOff;
  bool rename;
  size_t newSize;       // the new version's size
  bool ranged = false;  // one ranged GET, its body cut short and resumed after the replacement
};

TEST_P(DownloadVersions, ReplacedBetweenPartsOnAStoreIgnoringIfMatchStartsAgain) {
  const IgnoredCase cases[] = {
      {"checks off", true, false, kObject},
      {"checks off, -rename", true, true, kObject},
      {"checks on", false, false, kObject},
      // The file must end where the new version does.
      {"checks off, the new version shorter", true, false, 3 * kBlock + 123},
      {"ranged, resumed after the replacement", true, false, kObject, true},
  };
  const std::string v1 = patternBytes(kObject, 21);
  for (const IgnoredCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string v2 = patternBytes(c.newSize, 22);
    put("obj", v1);
    const std::string etag1 = stampOf("obj").etag;
    Current now;
    FaultProxy proxy(store().endpoint());
    ASSERT_EQ(proxy.error(), "");
    auto edit = [&now](const std::string& req, std::string* head, std::string* body) {
      answerAsIfMatchIgnored(&now, req, head, body);
    };
    // Replaced before the third GET (two parts of the first version are written by then), or
    // before the resumption of the ranged GET, cut after half its body; from then on every
    // refused If-Match is answered with the new version.
    const int replaceAt = c.ranged ? 2 : 3;
    if (c.ranged) {
      FaultRule cut;
      cut.method = "GET";
      cut.fault.kind = Fault::Kind::kCutBody;
      cut.fault.cutShare = 0.5;
      proxy.addRule(cut);
    }
    FaultRule replace;
    replace.method = "GET";
    replace.nth = replaceAt;
    replace.fault.beforeForward = [this, &now, &v2] {
      put("obj", v2);
      const Stamped s = stampOf("obj");
      std::lock_guard<std::mutex> g(now.mu);
      now.data = v2;
      now.etag = s.etag;
      now.lastModified = httpDate(s.seconds);
    };
    replace.fault.editAnswer = edit;
    proxy.addRule(replace);
    FaultRule ignore;
    ignore.method = "GET";
    ignore.nth = replaceAt + 1;
    ignore.times = FaultRule::kAlways;
    ignore.fault.editAnswer = edit;
    proxy.addRule(ignore);
    throughProxy(&proxy);

    const std::string path =
        dir_.write("cache " + std::string(c.name) + "/obj.bin", "the cached file before");
    std::vector<std::string> extra = kPartOptions;
    if (c.rename) extra.push_back("-rename");
    if (c.ranged) extra.insert(extra.end(), {"-offset", "0", "-length", std::to_string(kObject)});
    RunOutput r = runDownload(path, extra, c.checksOff);
    throughProxy(nullptr);
    SCOPED_TRACE(r.describe() + "\n" + proxy.describe());

    const std::string got = readFile(path);
    const Stamped s2 = stampOf("obj");
    ASSERT_NE(s2.etag, etag1) << "the object was not replaced";
    EXPECT_TRUE(contains(proxy.describe(), "edited")) << "no answer was rewritten";
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(got == v2) << "the file's " << got.size()
                           << " bytes are not exactly the new version's (first version: "
                           << (got == v1) << ")";
    EXPECT_EQ(stampedEtag(path), s2.etag);
    EXPECT_TRUE(othersBeside(path).empty())
        << ::testing::PrintToString(othersBeside(path)) << " left beside the file";
    // Started again pinned to the new version: its ETag went out as If-Match.
    bool pinnedToNew = false;
    for (const SeenRequest& q : proxy.seen()) pinnedToNew |= q.ifMatch == s2.etag;
    EXPECT_TRUE(pinnedToNew) << "no request was pinned to the new version";
  }
}

// ---- a first answer that states a smaller object size ----

struct TotalCase {
  const char* name;
  int64_t claimed;  // the size the rewritten answers state
  bool every;       // every answer from byte 0 (else only the first GET's)
  bool rename;
  bool checksOff;
  bool ok;  // the download succeeds (with exactly the object's bytes)
};

TEST_P(DownloadVersions, FirstAnswerStatingASmallerSizeNeverTruncates) {
  const TotalCase cases[] = {
      // Between the first part's end and the object's: the next answer disagrees.
      {"once", 2 * kBlock + 1000, false, false, true, true},
      {"once, checks on", 2 * kBlock + 1000, false, false, false, true},
      {"every first part", 2 * kBlock + 1000, true, false, true, false},
      {"every first part, -rename", 2 * kBlock + 1000, true, true, true, false},
      // Not even beyond the answer's own last byte.
      {"below its own last byte", 40000, false, false, true, false},
  };
  const std::string data = patternBytes(kObject, 31);
  put("obj", data);
  const std::string etag = stampOf("obj").etag;
  const std::string before = "the cached file before";
  for (const TotalCase& c : cases) {
    SCOPED_TRACE(c.name);
    FaultProxy proxy(store().endpoint());
    ASSERT_EQ(proxy.error(), "");
    FaultRule rule;
    rule.method = "GET";
    rule.times = c.every ? FaultRule::kAlways : 1;
    const std::string claimed = std::to_string(c.claimed);
    rule.fault.editAnswer = [claimed](const std::string&, std::string* head, std::string*) {
      std::optional<std::string> cr = headHeader(*head, "Content-Range");
      if (!cr || cr->rfind("bytes 0-", 0) != 0) return;
      setHeadHeader(head, "Content-Range", cr->substr(0, cr->find('/') + 1) + claimed);
    };
    proxy.addRule(rule);
    throughProxy(&proxy);

    const std::string path = dir_.write("cache " + std::string(c.name) + "/obj.bin", before);
    std::vector<std::string> extra = kPartOptions;
    if (c.rename) extra.push_back("-rename");
    RunOutput r = runDownload(path, extra, c.checksOff);
    throughProxy(nullptr);
    SCOPED_TRACE(r.describe() + "\n" + proxy.describe());

    const std::string got = readFile(path);
    EXPECT_TRUE(contains(proxy.describe(), "edited")) << "no answer was rewritten";
    EXPECT_TRUE(othersBeside(path).empty())
        << ::testing::PrintToString(othersBeside(path)) << " left beside the file";
    if (c.ok) {
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(got == data) << "the file's " << got.size() << " bytes are not the object's";
      EXPECT_EQ(stampedEtag(path), etag);
      continue;
    }
    EXPECT_NE(r.status, 0) << "status 0 with " << got.size() << " of " << data.size() << " bytes";
    EXPECT_EQ(stampedEtag(path), "") << "a failed download stamped its file";
    if (c.rename) {
      EXPECT_TRUE(got == before) << "-rename did not keep the cached file";
    }
  }
}

// ---- a range beyond the end of an object that shrank below the cached size ----

TEST_P(DownloadVersions, RangeBeyondAShrunkenObjectLeavesTheFile) {
  const std::string cached = patternBytes(3 * 1024 * 1024, 41);
  put("obj", patternBytes(1024 * 1024, 42));  // the object, replaced by a smaller one
  for (bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "-rename" : "in place");
    const std::string path = dir_.write(rename ? "cache-rename/obj.bin" : "cache/obj.bin", cached);
    std::vector<std::string> extra = {"-offset", "2097152",    "-length",
                                      "1048576", "-file-size", "3145728"};
    if (rename) extra.push_back("-rename");
    RunOutput r = runDownload(path, extra, false);
    EXPECT_EQ(r.status, 168) << r.describe();
    EXPECT_TRUE(readFile(path) == cached) << "the cached file changed";
    EXPECT_EQ(stampedEtag(path), "") << "the old bytes were stamped with the new version";
    EXPECT_TRUE(othersBeside(path).empty())
        << ::testing::PrintToString(othersBeside(path)) << " left beside the file";
  }
}

BF_INSTANTIATE_ON_BOTH_STORES(DownloadVersions);

}  // namespace
}  // namespace bf::itest
