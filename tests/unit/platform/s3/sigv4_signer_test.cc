/*
 * Checks request signing against exact expected values: whole signatures first, then the canonical
 * request, the string to sign and the signing key separately, so that a wrong signature can be
 * traced to the step that broke. signV4 takes the request by pointer and leaves its results in the
 * request's headers, which the tests read back with findHeader. The last two tests compare what a
 * SigningKeyCache yields with keys derived afresh by signingKey, first through a sequence of
 * changing inputs and then from several threads.
 */
#include "src/platform/s3/sigv4_signer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/http/http_client.h"

namespace bf {
namespace {

// A malformed time is recorded as a failure but does not stop the test, since EXPECT_TRUE lets the
// helper go on and return t.
SysTime at(std::string_view rfc3339) {
  SysTime t;
  EXPECT_TRUE(parseRFC3339(rfc3339, &t));
  return t;
}

// Takes everything after "Signature=" (10 characters), so it relies on the signature being the
// last field of the header. A missing header or field gives an empty string, which then fails the
// comparison with an expected signature.
std::string signatureOf(const HeaderList& h) {
  auto auth = findHeader(h, "Authorization").value_or("");
  size_t p = auth.find("Signature=");
  return p == std::string::npos ? "" : auth.substr(p + 10);
}

// Published vectors: the generic SigV4 test suite (service "service") and the S3 examples of
// the header-signing documentation (service "s3").
TEST(SigV4, PublishedVectors) {
  struct Case {
    const char* name;
    SigV4Request req;
    SigV4Keys keys;
    const char* service;
    const char* time;
    // Lowercase names in sorted order, joined by semicolons. No case supplies x-amz-date itself,
    // yet it is in each list because signV4 adds that header before signing.
    const char* signedHeaders;
    const char* signature;
  };
  const SigV4Keys suite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  // The placeholder key pair of the S3 documentation's signing examples (not a credential);
  // assembled from two pieces so that credential scanners do not mistake it for a real one.
  const SigV4Keys s3doc{std::string("AKIAIOSFODNN7") + "EXAMPLE",
                        "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  const std::string empty(kEmptySha256);
  const std::string putHash = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
  // The query-order case passes Param2 before Param1 and matches only if the signer sorts the
  // parameters. The value-less "lifecycle" has to be signed as "lifecycle=". The path
  // "/test%24file.text" is handed over already percent-encoded and must not be encoded a second
  // time for S3.
  std::vector<Case> cases = {
      {"get-vanilla",
       {"GET", "/", "", {{"Host", "example.amazonaws.com"}}, empty},
       suite,
       "service",
       "2015-08-30T12:36:00Z",
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla",
       {"POST", "/", "", {{"Host", "example.amazonaws.com"}}, empty},
       suite,
       "service",
       "2015-08-30T12:36:00Z",
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case",
       {"GET", "/", "Param2=value2&Param1=value1", {{"Host", "example.amazonaws.com"}}, empty},
       suite,
       "service",
       "2015-08-30T12:36:00Z",
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"s3 get object with range",
       {"GET",
        "/test.txt",
        "",
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", empty}},
        empty},
       s3doc,
       "s3",
       "2013-05-24T00:00:00Z",
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3 put object",
       {"PUT",
        "/test%24file.text",
        "",
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-content-sha256", putHash},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
        putHash},
       s3doc,
       "s3",
       "2013-05-24T00:00:00Z",
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3 list objects",
       {"GET",
        "/",
        "max-keys=2&prefix=J",
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-content-sha256", empty}},
        empty},
       s3doc,
       "s3",
       "2013-05-24T00:00:00Z",
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"s3 get bucket lifecycle (value-less query)",
       {"GET",
        "/",
        "lifecycle",
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-content-sha256", empty}},
        empty},
       s3doc,
       "s3",
       "2013-05-24T00:00:00Z",
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
  };
  for (auto& c : cases) {
    // Signing changes the header list, so a copy is signed and the table entry keeps its input
    // headers.
    SigV4Request r = c.req;
    signV4(&r, c.keys, "us-east-1", c.service, at(c.time));
    std::string auth = findHeader(r.headers, "Authorization").value_or("");
    // The trailing comma makes this a comparison of the whole list: without it, "host;x-amz-date"
    // would also match a longer list that merely starts with those names.
    EXPECT_NE(auth.find("SignedHeaders=" + std::string(c.signedHeaders) + ","), std::string::npos)
        << c.name << ": " << auth;
    EXPECT_EQ(signatureOf(r.headers), c.signature) << c.name;
  }
}

// The date header is written out here because canonicalRequest is called directly, without signV4
// to add it.
TEST(SigV4, IntermediateStepsOfGetVanilla) {
  SigV4Request r{"GET",
                 "/",
                 "",
                 {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
                 std::string(kEmptySha256)};
  std::string signedHeaders;
  std::string canon = canonicalRequest(r, &signedHeaders);
  // The empty line after the path is the empty query string; the later one closes the header block
  // before the list of signed names.
  EXPECT_EQ(
      canon,
      "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" +
          std::string(kEmptySha256));
  // The last line of the string to sign is the SHA-256 of canon in hex, so an error in the
  // canonical request makes this check fail as well.
  EXPECT_EQ(stringToSign("20150830T123600Z", "20150830/us-east-1/service/aws4_request", canon),
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  // The documented signing-key example.
  EXPECT_EQ(hexEncode(signingKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215",
                                 "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// User-Agent, Expect and Content-Length must stay out of the signed names. The two metadata
// headers differ only in case, so they become one entry with their values joined by a comma in the
// order given: "  two   spaces  " is trimmed and its inner run of blanks reduced to one, giving
// "two spaces,second".
TEST(SigV4, CanonicalHeadersAndUnsignedOnes) {
  SigV4Request r{"PUT",
                 "/b/k",
                 "",
                 {{"Host", "h"},
                  {"X-Amz-Meta-A", "  two   spaces  "},
                  {"x-amz-meta-a", "second"},
                  {"User-Agent", "x"},
                  {"Expect", "100-continue"},
                  {"Content-Length", "5"}},
                 "UNSIGNED-PAYLOAD"};
  std::string names;
  std::string canon = canonicalRequest(r, &names);
  EXPECT_EQ(names, "host;x-amz-meta-a");
  EXPECT_NE(canon.find("x-amz-meta-a:two spaces,second\n"), std::string::npos) << canon;
  // The payload field closes the canonical request word for word, even when it is a marker and not
  // a hash.
  EXPECT_EQ(canon.substr(canon.rfind('\n') + 1), "UNSIGNED-PAYLOAD");
}

TEST(SigV4, SessionTokenIsSignedAndResigningReplacesHeaders) {
  SigV4Request r{"GET", "/", "", {{"Host", "h"}}, std::string(kEmptySha256)};
  SigV4Keys k{"AK", "SK", "TOKEN"};
  signV4(&r, k, "us-east-1", "s3", at("2020-01-01T00:00:00Z"));
  // Signs the same request again one second later. If the headers were appended and not replaced,
  // both counts below would be 2 and the older date, ending in 000000Z, would still be present.
  signV4(&r, k, "us-east-1", "s3", at("2020-01-01T00:00:01Z"));
  int auths = 0, dates = 0;
  for (const auto& [n, v] : r.headers) {
    if (n == "Authorization") ++auths;
    if (n == "X-Amz-Date") {
      ++dates;
      EXPECT_EQ(v, "20200101T000001Z");
    }
  }
  EXPECT_EQ(auths, 1);
  EXPECT_EQ(dates, 1);
  EXPECT_EQ(findHeader(r.headers, "x-amz-security-token").value_or(""), "TOKEN");
  // The token must be named in the SignedHeaders part of Authorization, not just be sent along
  // with the request.
  EXPECT_NE(findHeader(r.headers, "Authorization")->find("x-amz-security-token"),
            std::string::npos);
}

// A kept signing key must never outlive any of what it was derived from: a request signed
// through the cache carries the signature a fresh derivation gives, whatever changed before it.
TEST(SigV4, SigningKeyCacheFollowsSecretDayRegionAndService) {
  struct Step {
    const char* name;
    const char* secret;
    const char* time;
    const char* day;  // of time
    const char* region;
    const char* service;
  };
  // The order matters. The second step moves only the time within the day, so the key stays the
  // same; the next four each change one input of the step before, in turn day, region, service and
  // secret. A cache that ignored one of them would return the previous step's key there. The last
  // step goes back to the first inputs after all four have changed.
  const Step steps[] = {
      {"first", "SK1", "2020-01-01T10:00:00Z", "20200101", "us-east-1", "s3"},
      {"same day, later", "SK1", "2020-01-01T23:59:59Z", "20200101", "us-east-1", "s3"},
      {"next day", "SK1", "2020-01-02T00:00:00Z", "20200102", "us-east-1", "s3"},
      {"other region", "SK1", "2020-01-02T00:00:00Z", "20200102", "eu-west-1", "s3"},
      {"other service", "SK1", "2020-01-02T00:00:00Z", "20200102", "eu-west-1", "iam"},
      {"rotated secret", "SK2", "2020-01-02T00:00:00Z", "20200102", "eu-west-1", "iam"},
      {"back to the first", "SK1", "2020-01-01T10:00:00Z", "20200101", "us-east-1", "s3"},
  };
  // One cache serves all steps, so each step meets whatever the earlier ones left in it.
  SigningKeyCache cache;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    SigV4Keys k{"AK", s.secret, ""};
    SigV4Request fresh{"GET", "/b/k", "", {{"Host", "h"}}, std::string(kEmptySha256)};
    // Copied before either is signed, so both requests start from identical headers and differ
    // only in whether the cache is used.
    SigV4Request cached = fresh;
    signV4(&fresh, k, s.region, s.service, at(s.time));
    signV4(&cached, k, s.region, s.service, at(s.time), &cache);
    EXPECT_EQ(signatureOf(cached.headers), signatureOf(fresh.headers));
    // Compares the key itself too, which tells a wrong cached key from an error elsewhere in
    // signing.
    EXPECT_EQ(cache.get(s.secret, s.day, s.region, s.service),
              signingKey(s.secret, s.day, s.region, s.service));
  }
}

// Threads signing through one cache with two secrets at once: each gets its own key every
// time (run under ThreadSanitizer too).
TEST(SigV4, SigningKeyCacheSharedByThreads) {
  SigningKeyCache cache;
  // Derived without the cache and before any thread starts, so the expected keys do not depend on
  // what is being tested.
  const std::string want[2] = {signingKey("SK0", "20200101", "us-east-1", "s3"),
                               signingKey("SK1", "20200101", "us-east-1", "s3")};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. Threads 0
    // and 2 ask for SK0, threads 1 and 3 for SK1, so requests for the two keys compete for the
    // cache.
    threads.emplace_back([&, t] {
      const std::string secret = "SK" + std::to_string(t % 2);
      for (int i = 0; i < 200; ++i) {
        if (cache.get(secret, "20200101", "us-east-1", "s3") != want[t % 2]) ++wrong;
      }
    });
  }
  // The threads hold references to cache, want and wrong, so they must be joined before the count
  // is read and before those locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace bf
