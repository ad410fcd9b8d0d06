// Pure logic of the S3 client: retry classification and backoff, part arithmetic, wire
// encodings, error conversion, the multipart ETag.
#include <gtest/gtest.h>

#include "src/errors/store_errors.h"
#include "src/errors/system_errors.h"
#include "src/platform/http/http_error.h"
#include "src/platform/s3/multipart_etag.h"
#include "src/platform/s3/part_math.h"
#include "src/platform/s3/s3_client.h"
#include "src/platform/s3/s3_retry.h"

namespace bf {
namespace {

// Checks the functions beneath the client directly, with no server or connection: which failures
// are worth repeating and after what delay, how a size is split into parts, and how names, dates,
// ranges and answers are translated to and from the wire. Most tests walk a table of inputs and
// expected results. The two helpers build the store and transport errors that the classification
// table and the conversion tests feed in.
Err s3err(int status, std::string code, bool empty = false) {
  S3Error::Fields f;
  f.code = std::move(code);
  f.httpStatus = status;
  f.emptyCredentials = empty;
  return std::make_shared<S3Error>(f);
}

// Just the kind varies between callers; the other two arguments are the same for each error made
// here.
Err transport(HttpTransportError::Kind k) {
  return std::make_shared<HttpTransportError>(k, 7, "x");
}

// For 400 answers the code decides: RequestTimeout and BadDigest are repeated, InvalidDigest is
// not. For 5xx answers the status is enough, as the 502 without a code shows, with 501 as the
// exception. Errors from the caller's own side, such as a failed file read, are final.
TEST(Retry, Classification) {
  using K = HttpTransportError::Kind;
  struct Case {
    const char* name;
    Err err;
    bool want;
  };
  std::vector<Case> cases = {
      {"none", nullptr, false},
      {"connect", transport(K::kConnect), true},
      {"timeout", transport(K::kTimeout), true},
      {"header timeout", transport(K::kHeaderTimeout), true},
      {"broken", transport(K::kBroken), true},
      {"tls", transport(K::kTls), false},
      {"other curl", transport(K::kOther), false},
      {"500", s3err(500, "InternalError"), true},
      {"502 no code", s3err(502, ""), true},
      {"503 SlowDown", s3err(503, "SlowDown"), true},
      {"501", s3err(501, "NotImplemented"), false},
      {"408", s3err(408, ""), true},
      {"429", s3err(429, ""), true},
      {"400 RequestTimeout", s3err(400, "RequestTimeout"), true},
      {"400 Throttling", s3err(400, "Throttling"), true},
      {"400 BadDigest (body changed on the way)", s3err(400, "BadDigest"), true},
      {"400 payload hash mismatch", s3err(400, "XAmzContentSHA256Mismatch"), true},
      {"400 other", s3err(400, "InvalidDigest"), false},
      {"403", s3err(403, "AccessDenied"), false},
      {"404", s3err(404, "NoSuchKey"), false},
      {"304", s3err(304, "NotModified"), false},
      {"416", s3err(416, "InvalidRange"), false},
      {"empty credentials", s3err(0, "EmptyStaticCreds", true), false},
      {"caller's file error", std::make_shared<PathError>("read", "/f", 5), false},
      {"plain text", newError("x"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRetryableFailure(c.err), c.want) << c.name;
}

// The second argument picks a point between half and the whole of a delay that doubles with each
// attempt from 100 ms. Attempt 3 has a whole of 800 ms, so 0.5 gives 400 + 0.5 * 400 = 600.
TEST(Retry, BackoffGrowsIsCappedAndJittered) {
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(retryDelay(0, 0.0), ms(50));
  EXPECT_EQ(retryDelay(0, 1.0), ms(100));
  EXPECT_EQ(retryDelay(1, 1.0), ms(200));
  EXPECT_EQ(retryDelay(3, 0.5), ms(600));
  EXPECT_EQ(retryDelay(20, 1.0), kRetryCap);
  // A very high attempt number must end at the cap too, not overflow while doubling.
  EXPECT_EQ(retryDelay(1000, 0.0), kRetryCap / 2);
  // Less-or-equal, because neighbouring attempts have the same delay once the cap is reached.
  for (int a = 0; a < 12; ++a) EXPECT_LE(retryDelay(a, 0.0), retryDelay(a + 1, 0.0));
}

// Lists the parts still to fetch after the first one, with inclusive ends: of 25 bytes in parts of
// 10, bytes 0-9 are left out and 10-19 and 20-24 remain.
TEST(PartMath, DownloadParts) {
  auto p = downloadParts(25, 10);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].first, 10);
  EXPECT_EQ(p[0].last, 19);
  EXPECT_EQ(p[1].first, 20);
  EXPECT_EQ(p[1].last, 24);
  EXPECT_TRUE(downloadParts(10, 10).empty());  // one part: the first request had it all
  EXPECT_TRUE(downloadParts(0, 10).empty());
  EXPECT_EQ(downloadParts(30, 10).back().length(), 10);
}

// When size / part, rounded down, reaches the limit, the size becomes size / limit + 1. For 100
// MiB and limit 10 that is 10 MiB + 1 byte; the extra byte makes up for the rounding, so the count
// cannot exceed the limit.
TEST(PartMath, UploadPartSize) {
  constexpr int64_t MiB = 1 << 20;
  struct Case {
    int64_t size, part, limit, want;
  } cases[] = {
      {100 * MiB, 8 * MiB, 10000, 8 * MiB},
      {100 * MiB, 1 * MiB, 10000, 5 * MiB},    // raised to the multipart minimum
      {100 * MiB, 8 * MiB, 10, 10 * MiB + 1},  // 100/8 = 12 parts >= 10: raised
      {80 * MiB, 8 * MiB, 10, 8 * MiB + 1},    // exactly at the limit: raised
      {79 * MiB, 8 * MiB, 10, 8 * MiB},        // below: kept
      {3, 8 * MiB, 1, 8 * MiB},                // small body, one part allowed
      {9 * MiB, 8 * MiB, 1, 9 * MiB + 1},      // one part only: the whole body
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uploadPartSize(c.size, c.part, c.limit), c.want) << c.size << " " << c.part;
  }
  // An empty body still counts as one part; otherwise the count rounds up, so 11 bytes in parts of
  // 5 make 3.
  EXPECT_EQ(uploadPartCount(0, 5), 1);
  EXPECT_EQ(uploadPartCount(10, 5), 2);
  EXPECT_EQ(uploadPartCount(11, 5), 3);
}

// The values a store gave: a one-part copy whose part ETag was the first one below got the
// ETag "9038a41fa417b74551dad530fb3e8502-1".
TEST(PartMath, MultipartEtagFromThePartEtags) {
  const std::string a = "242141d38d32d3981b3b40490819f0c4";
  // Quoted and in upper case, unlike the first one, so both spellings have to be accepted as a
  // part ETag.
  const std::string b = "\"D41D8CD98F00B204E9800998ECF8427E\"";
  EXPECT_EQ(multipartEtag({{1, a}}), "\"9038a41fa417b74551dad530fb3e8502-1\"");
  EXPECT_EQ(multipartEtag({{1, a}, {2, b}}), "\"ea846cc3f5bb073e50101c150eabf12f-2\"");
  // Not derivable: no part, or a part whose ETag is not an MD5.
  EXPECT_EQ(multipartEtag({}), "");
  // One unusable part spoils the whole result, even when the others are fine. The rows below add
  // an ETag that is itself of the multipart form, and one of the right length with a character
  // that is not a hex digit.
  EXPECT_EQ(multipartEtag({{1, a}, {2, "abc"}}), "");
  EXPECT_EQ(multipartEtag({{1, a + "-2"}}), "");
  EXPECT_EQ(multipartEtag({{1, "x" + a.substr(1)}}), "");
}

// Resuming moves the start by what was delivered and keeps the end: 100 + 40 turns "bytes=100-199"
// into "bytes=140-199". A suffix range gives no start to move, and a list of ranges has no single
// one, so neither can be resumed.
TEST(PartMath, RangesAndContentRange) {
  EXPECT_EQ(rangeHeader(0, 9), "bytes=0-9");
  EXPECT_EQ(rangeHeaderOpen(100, -1), "bytes=100-");
  EXPECT_EQ(contentRangeFirst("bytes 10-19/25").value_or(-1), 10);

  struct Case {
    const char* range;
    int64_t delivered;
    const char* want;  // nullptr: cannot resume
  } cases[] = {
      {"", 0, "bytes=0-"},
      {"", 1234, "bytes=1234-"},
      {"bytes=100-199", 40, "bytes=140-199"},
      {"bytes=100-", 5, "bytes=105-"},
      {"bytes=-500", 5, nullptr},
      {"bytes=0-1,5-6", 1, nullptr},
      {"items=0-1", 1, nullptr},
  };
  for (const auto& c : cases) {
    auto got = resumeRange(c.range, c.delivered);
    if (!c.want) {
      EXPECT_FALSE(got) << c.range;
    } else {
      // The fallback text makes a missing result fail as a readable mismatch.
      EXPECT_EQ(got.value_or("<none>"), c.want) << c.range;
    }
  }
}

// A path keeps its '/' while a query value escapes it. Escaping works on the bytes of the UTF-8
// text, so the one letter ä becomes the two escapes %C3%A4.
TEST(Wire, Escaping) {
  EXPECT_EQ(s3EscapePath("a b/c+d/ä~._-"), "a%20b/c%2Bd/%C3%A4~._-");
  EXPECT_EQ(s3EscapePath("dir//./../x"), "dir//./../x");  // dot segments and "//" kept
  EXPECT_EQ(s3EscapeQuery("a/b=c&d"), "a%2Fb%3Dc%26d");
}

// A letter is raised at the start and after a '-', and the others are lowered. An underscore
// starts no new word, hence "A_b".
TEST(Wire, CanonicalHeaderKey) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"x-amz-meta-zel-uid", "X-Amz-Meta-Zel-Uid"},
      {"X-AMZ-META-ZEL-UID", "X-Amz-Meta-Zel-Uid"},
      {"x-amz-meta-a_b", "X-Amz-Meta-A_b"},
      {"x-amz-meta-has space", "x-amz-meta-has space"},  // not a token: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want);
}

TEST(Wire, HttpDates) {
  SysTime t;
  ASSERT_TRUE(parseHttpDate("Mon, 12 Oct 2009 17:50:00 GMT", &t));
  EXPECT_EQ(formatHttpDate(t), "Mon, 12 Oct 2009 17:50:00 GMT");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(t), 1255369800);
  EXPECT_FALSE(parseHttpDate("2009-10-12T17:50:00Z", &t));
  // The whole text has to match; a valid date followed by anything else is refused.
  EXPECT_FALSE(parseHttpDate("Mon, 12 Oct 2009 17:50:00 GMT trailing", &t));
}

// With a document, code and message come from it, but the request id of the header wins over the
// one in the body. Without one, both are made from the status: 404 gives the message "Not Found"
// and, with the spaces removed, the code "NotFound".
TEST(Wire, ErrorsFromResponses) {
  HttpResponse r;
  r.status = 404;
  r.headers = {{"x-amz-request-id", "req-1"}};
  r.body =
      "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>gone</Message>"
      "<RequestId>body-id</RequestId></Error>";
  Err err = s3ErrorFromResponse(r);
  auto* e = findAs<S3Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), "NoSuchKey");
  EXPECT_EQ(e->message(), "gone");
  EXPECT_EQ(e->httpStatus(), 404);
  EXPECT_EQ(e->requestId(), "req-1");

  struct Case {
    int status;
    const char* code;
    const char* message;
  } cases[] = {{404, "NotFound", "Not Found"},
               {304, "NotModified", "Not Modified"},
               {403, "Forbidden", "Forbidden"},
               {416, "RequestedRangeNotSatisfiable", "Requested Range Not Satisfiable"}};
  for (const auto& c : cases) {
    HttpResponse h;  // HEAD: no body
    h.status = c.status;
    Err herr = s3ErrorFromResponse(h);
    auto* he = findAs<S3Error>(herr);
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->code(), c.code);
    EXPECT_EQ(he->message(), c.message);
    EXPECT_EQ(he->httpStatus(), c.status);
  }
  // Transport failures become status-less store errors; other errors pass unchanged.
  Err terr = s3ErrorFromTransport(transport(HttpTransportError::Kind::kConnect));
  auto* te = findAs<S3Error>(terr);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->code(), "RequestError");
  EXPECT_EQ(te->httpStatus(), 0);
  auto* cause = findAs<HttpTransportError>(terr);  // kept, so that its kind can be told
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->kind(), HttpTransportError::Kind::kConnect);
  Err mine = newError("mine");
  // An error that is not a transport failure comes back as the same Err, not wrapped in a new one.
  EXPECT_EQ(s3ErrorFromTransport(mine), mine);
}

// The region of the bucket, which a refusal for another region names in a header (also on HEAD
// answers, which have no body) or in its document, is kept with the bucket and the region the
// request was signed for.
TEST(Wire, BucketRegionOfARefusal) {
  // The message quotes the region the request was signed for, while the Region element names the
  // bucket's own. A parser that picked the region out of the message would return the wrong one.
  const std::string malformed =
      "<Error><Code>AuthorizationHeaderMalformed</Code><Message>the region 'us-east-1' is wrong"
      "</Message><Region>ap-south-1</Region></Error>";
  struct Case {
    const char* name;
    int status;
    HeaderList headers;
    std::string body;
    std::string region;
  } cases[] = {
      {"301 header, no body", 301, {{"X-Amz-Bucket-Region", "eu-west-1"}}, "", "eu-west-1"},
      {"400 document", 400, {}, malformed, "ap-south-1"},
      {"the header wins", 400, {{"x-amz-bucket-region", "eu-west-2"}}, malformed, "eu-west-2"},
      {"none named", 403, {}, "<Error><Code>AccessDenied</Code></Error>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse h;
    h.status = c.status;
    h.headers = c.headers;
    h.body = c.body;
    // The answer itself does not tell the bucket or the signing region here, so the caller passes
    // them in.
    Err err = s3ErrorFromResponse(h, "bkt", "us-east-1");
    auto* e = findAs<S3Error>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->bucketRegion(), c.region);
    EXPECT_EQ(e->bucket(), "bkt");
    EXPECT_EQ(e->signedRegion(), "us-east-1");
  }
}

// Metadata names lose their prefix and take the canonical case, so differently written headers
// land under "Zel-Uid" and "Zel-Mode". When a name comes twice the first value stays, which leaves
// two entries from three headers.
TEST(Wire, ObjectInfoFromHeaders) {
  ObjectInfo o;
  objectInfoFromHeaders({{"Content-Length", "42"},
                         {"ETag", "\"abc\""},
                         {"Last-Modified", "Mon, 12 Oct 2009 17:50:00 GMT"},
                         {"x-amz-meta-zel-uid", "1000"},
                         {"X-Amz-Meta-Zel-Mode", "0644"},
                         {"x-amz-meta-zel-uid", "ignored second"},
                         {"Content-Range", "bytes 0-41/100"}},
                        &o);
  // The length is that of the bytes in this answer, 0 to 41; the full size of 100 is found only in
  // the content range.
  EXPECT_EQ(o.contentLength, 42);
  EXPECT_EQ(o.etag, "\"abc\"");
  ASSERT_TRUE(o.lastModified);
  EXPECT_EQ(o.contentRange, "bytes 0-41/100");
  EXPECT_EQ(o.metadata.size(), 2u);
  EXPECT_EQ(o.metadata["Zel-Uid"], "1000");
  EXPECT_EQ(o.metadata["Zel-Mode"], "0644");
}

}  // namespace
}  // namespace bf
