/*
 * Runs a table of endpoint, bucket and key through s3RequestTarget and compares the host and path
 * it yields. With the endpoint's flag off, the bucket follows the base path; with it on, the
 * bucket is put in front of the host name. A row with a null host expects InvalidBucketName
 * instead.
 */
#include "src/platform/s3/s3_address.h"

#include <gtest/gtest.h>

#include "src/errors/store_errors.h"

namespace bf {
namespace {

TEST(S3Address, HostAndPath) {
  const S3Endpoint path{"127.0.0.1:9000", "", false};
  const S3Endpoint based{"gw:80", "/s3", false};
  const S3Endpoint vhost{"s3.example:443", "", true};
  struct Case {
    const S3Endpoint* ep;
    const char* bucket;
    const char* key;
    const char* host;  // null: refused
    const char* path;
  };
  // Slashes in a key stay while other bytes are escaped: "a/b c+d" becomes a/b%20c%2Bd. Upper case
  // and underscores pass as a path element but are refused in a host name.
  const Case cases[] = {
      {&path, "", "", "127.0.0.1:9000", "/"},
      {&path, "bkt", "", "127.0.0.1:9000", "/bkt"},
      {&path, "bkt", "a/b c+d", "127.0.0.1:9000", "/bkt/a/b%20c%2Bd"},
      {&path, "Old_Bucket", "k", "127.0.0.1:9000", "/Old_Bucket/k"},
      {&based, "bkt", "k", "gw:80", "/s3/bkt/k"},
      {&vhost, "bkt", "", "bkt.s3.example:443", "/"},
      {&vhost, "my.bkt", "a/b", "my.bkt.s3.example:443", "/a/b"},
      // The bucket never leaves its path element ...
      {&path, "bkt/victim", "", nullptr, nullptr},
      {&path, "bkt%2Fvictim", "", nullptr, nullptr},
      {&path, "bkt?x", "", nullptr, nullptr},
      {&path, "..", "k", nullptr, nullptr},
      {&path, ".", "", nullptr, nullptr},
      // ... nor its place in the host name.
      {&vhost, "bkt:1234", "", nullptr, nullptr},
      {&vhost, "evil.example@bkt", "", nullptr, nullptr},
      {&vhost, "evil.example/", "", nullptr, nullptr},
      {&vhost, "Upper", "", nullptr, nullptr},
      {&vhost, "a..b", "", nullptr, nullptr},
      {&vhost, "-a", "", nullptr, nullptr},
      {&vhost, "a_b", "", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bucket) + " / " + c.key);
    // The marker shows that a refusal leaves the host output as it was.
    std::string host = "unchanged", p = "unchanged";
    Err e = s3RequestTarget(*c.ep, c.bucket, c.key, &host, &p);
    if (!c.host) {
      const auto* s3 = findAs<S3Error>(e);
      ASSERT_NE(s3, nullptr) << errText(e);
      EXPECT_EQ(s3->code(), "InvalidBucketName");
      EXPECT_EQ(host, "unchanged");
      continue;
    }
    ASSERT_EQ(e, nullptr) << errText(e);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(p, c.path);
  }
}

}  // namespace
}  // namespace bf
