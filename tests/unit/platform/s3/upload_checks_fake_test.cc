// The managed uploader's content checks against answers a real store gives only when it
// misbehaves: ETags that are not the MD5 of the bytes sent, for a single PutObject, for one part
// of a multipart upload, and for the completed object. A local fake store answers each body
// with the MD5 of the bytes it received unless a case says otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "src/errors/store_errors.h"
#include "src/platform/s3/body_sources.h"
#include "src/platform/s3/etag_digest.h"
#include "src/platform/s3/managed_upload.h"
#include "src/platform/s3/s3_client.h"
#include "src/util/md5.h"
#include "tests/support/local_server.h"

namespace bf {
namespace {

using testing::headerOf;
using testing::httpAnswer;
using testing::LocalServer;
using testing::requestLine;
using testing::SeenRequest;

std::shared_ptr<S3Client> clientOf(const std::string& endpoint) {
  S3Options o;
  o.endpoint = endpoint;
  o.accessKey = "AK";
  o.secretKey = "SK";
  o.maxRetries = 0;
  o.sleep = [](std::chrono::milliseconds) {};
  std::shared_ptr<S3Client> c;
  EXPECT_EQ(S3Client::create(o, &c), nullptr);
  return c;
}

constexpr int64_t kPart = 5 << 20;

TEST(UploadChecksFake, EtagsThatAreNotTheDigestFailTheUpload) {
  struct Case {
    const char* name;
    int64_t size;            // one PutObject up to kPart, else three parts
    bool checks;             // contentChecks
    std::string badFor;      // the request whose answer names another ETag ("" none)
    bool emptyCompleteEtag;  // CompleteMultipartUpload answers without an ETag (as radosgw does)
    bool mismatch;           // the upload fails with a ContentMismatchError
    bool completed;          // CompleteMultipartUpload was sent
  };
  const Case cases[] = {
      {"single PUT, its MD5", 1000, true, "", false, false, false},
      {"single PUT, another ETag", 1000, true, "PUT /b/k HTTP", false, true, false},
      {"empty single PUT", 0, true, "", false, false, false},
      {"parts, their MD5s", 2 * kPart + 7, true, "", false, false, true},
      {"parts, composed ETag left out", 2 * kPart + 7, true, "", true, false, true},
      {"second part, another ETag", 2 * kPart + 7, true, "partNumber=2&", false, true, false},
      {"completed object, another ETag", 2 * kPart + 7, true, "POST /b/k?uploadId", false, true,
       true},
      {"checks off: another ETag passes", 1000, false, "PUT /b/k HTTP", false, false, false},
      {"checks off: a part's other ETag passes", 2 * kPart + 7, false, "partNumber=2&", false,
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(static_cast<size_t>(c.size), '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 4096);
    std::vector<Md5Digest> partMd5s;
    for (size_t at = 0; at < data.size(); at += kPart) {
      partMd5s.push_back(md5Of(std::string_view(data).substr(at, kPart)));
    }
    const std::string composed = multipartEtagOf(partMd5s);
    std::mutex mu;
    std::vector<std::string> md5Mismatches;  // requests whose Content-MD5 was not their body's
    LocalServer srv([&](const SeenRequest& r) {
      const std::string line = requestLine(r);
      const bool bad = !c.badFor.empty() && line.find(c.badFor) != std::string::npos;
      const std::string sent = headerOf(r, "Content-MD5");
      if (line.find("?uploads") != std::string::npos) {
        return httpAnswer(200,
                          "<InitiateMultipartUploadResult><UploadId>UP1</UploadId>"
                          "</InitiateMultipartUploadResult>");
      }
      if (line.rfind("DELETE", 0) == 0) return httpAnswer(204, "");
      if (line.rfind("POST", 0) == 0) {
        const std::string etag = bad                   ? "\"00000000000000000000000000000000-3\""
                                 : c.emptyCompleteEtag ? ""
                                                       : composed;
        return httpAnswer(200, "<CompleteMultipartUploadResult><ETag>" + etag +
                                   "</ETag></CompleteMultipartUploadResult>");
      }
      const Md5Digest got = md5Of(r.body);
      if (!sent.empty() && sent != md5Base64(got)) {
        std::lock_guard<std::mutex> g(mu);
        md5Mismatches.push_back(line);
      }
      const std::string etag = bad ? std::string(32, 'f') : md5Hex(got);
      return httpAnswer(200, "", "ETag: \"" + etag + "\"\r\n");
    });
    MemoryBody body(data);
    ManagedUploader up(clientOf(srv.url("")), {kPart, 10000, 2, c.checks});
    UploadOutput out;
    Err e = up.upload({"b", "k", {}, "", &body, body.size(), {}}, &out);

    EXPECT_EQ(findAs<ContentMismatchError>(e) != nullptr, c.mismatch) << errText(e);
    if (!c.mismatch) {
      EXPECT_EQ(e, nullptr) << errText(e);
    }
    bool completed = false, aborted = false;
    for (const SeenRequest& r : srv.seen()) {
      const std::string line = requestLine(r);
      completed = completed || line.rfind("POST /b/k?uploadId", 0) == 0;
      aborted = aborted || line.rfind("DELETE", 0) == 0;
      if (line.rfind("PUT", 0) == 0) {
        EXPECT_EQ(headerOf(r, "Content-MD5").empty(), !c.checks) << line;
      }
    }
    EXPECT_EQ(completed, c.completed);
    // Aborted exactly when it failed before it was completed.
    EXPECT_EQ(aborted, c.mismatch && !c.completed && c.size > kPart);
    std::lock_guard<std::mutex> g(mu);
    EXPECT_TRUE(md5Mismatches.empty()) << md5Mismatches.front();
  }
}

// A body whose bytes can change between reads, as a cached file rewritten while it is uploaded.
class ChangingBody : public BodySource {
 public:
  explicit ChangingBody(std::string data) : data_(std::move(data)) {}
  Err ReadAt(char* buf, size_t n, int64_t off, size_t* got) override {
    std::lock_guard<std::mutex> g(mu_);
    const size_t at = static_cast<size_t>(off);
    *got = at >= data_.size() ? 0 : std::min(n, data_.size() - at);
    std::copy_n(data_.data() + at, *got, buf);
    return nullptr;
  }
  void rewrite(char ch) {
    std::lock_guard<std::mutex> g(mu_);
    std::fill(data_.begin(), data_.end(), ch);
  }

 private:
  std::mutex mu_;
  std::string data_;
};

// The check before the commit: it runs once the body is read (a single PutObject: before the
// body goes out, from memory; parts: after every part and before CompleteMultipartUpload). Its
// refusal leaves the store without the new object, and what a single PutObject sends is what
// was read before the check, whatever the source holds afterwards.
TEST(UploadChecksFake, TheCheckBeforeTheCommitDecidesOnTheBytesRead) {
  struct Case {
    const char* name;
    int64_t size;
    bool checks;
    bool refuse;  // the check fails
  };
  const Case cases[] = {
      {"single PUT, checks on", 1000, true, false},
      {"single PUT, checks off", 1000, false, false},
      {"single PUT refused", 1000, true, true},
      {"single PUT refused, checks off", 1000, false, true},
      {"parts refused", 2 * kPart + 7, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::string putBody;
    LocalServer srv([&](const SeenRequest& r) {
      const std::string line = requestLine(r);
      if (line.find("?uploads") != std::string::npos) {
        return httpAnswer(200,
                          "<InitiateMultipartUploadResult><UploadId>UP1</UploadId>"
                          "</InitiateMultipartUploadResult>");
      }
      if (line.rfind("DELETE", 0) == 0) return httpAnswer(204, "");
      if (line.rfind("PUT /b/k HTTP", 0) == 0) {
        std::lock_guard<std::mutex> g(mu);
        putBody = r.body;
      }
      return httpAnswer(200, "", "ETag: \"" + md5Hex(md5Of(r.body)) + "\"\r\n");
    });
    ChangingBody body(std::string(static_cast<size_t>(c.size), 'a'));
    int checked = 0;
    UploadInput in{"b", "k", {}, "", &body, c.size, {}};
    in.beforeCommit = [&]() -> Err {
      ++checked;
      body.rewrite('b');  // a change after the check never reaches the store
      return c.refuse ? newError("the file changed") : nullptr;
    };
    ManagedUploader up(clientOf(srv.url("")), {kPart, 10000, 2, c.checks});
    Err e = up.upload(in, nullptr);
    EXPECT_EQ(checked, 1);
    EXPECT_EQ(e != nullptr, c.refuse) << errText(e);
    bool committed = false;
    for (const SeenRequest& r : srv.seen()) {
      const std::string line = requestLine(r);
      committed = committed || line.rfind("PUT /b/k HTTP", 0) == 0 ||
                  line.rfind("POST /b/k?uploadId", 0) == 0;
    }
    EXPECT_EQ(committed, !c.refuse);
    if (!c.refuse) {
      std::lock_guard<std::mutex> g(mu);
      EXPECT_EQ(putBody, std::string(static_cast<size_t>(c.size), 'a'));
    }
  }
}

}  // namespace
}  // namespace bf
