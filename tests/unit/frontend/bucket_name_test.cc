#include "src/frontend/bucket_name.h"

#include <gtest/gtest.h>

#include <string>

namespace bf {
namespace {

using S = BucketStore;

TEST(BucketName, StoreChoice) {
  EXPECT_EQ(bucketStoreFor(true, true, true), S::kAzure);
  EXPECT_EQ(bucketStoreFor(false, true, false), S::kGcs);
  EXPECT_EQ(bucketStoreFor(false, true, true), S::kGcsDns);
  EXPECT_EQ(bucketStoreFor(false, false, false), S::kS3);
  EXPECT_EQ(bucketStoreFor(false, false, true), S::kS3Dns);
}

TEST(BucketName, ValidityByStore) {
  const std::string l63(63, 'a');
  const std::string dotted222 = l63 + "." + l63 + "." + l63 + "." + std::string(30, 'b');
  struct Case {
    std::string name;
    S store;
    bool valid;
  };
  const Case cases[] = {
      // Names the tests, the demo and the benchmark create.
      {"bkt", S::kS3, true},
      {"demo-12345", S::kS3, true},
      {"s3b-1f2e-0", S::kS3Dns, true},
      {"my.bucket.example", S::kS3Dns, true},
      {l63, S::kS3Dns, true},
      {"azb-1f2e-0", S::kAzure, true},
      // A name that would turn a bucket request into an object request, or reach another
      // host: refused for every store.
      {"bkt/victim", S::kS3, false},
      {"bkt/victim", S::kS3Dns, false},
      {"bkt/victim", S::kGcs, false},
      {"bkt/victim", S::kAzure, false},
      {"bkt:1234", S::kS3Dns, false},
      {"evil.example@bkt", S::kS3Dns, false},
      {"bkt?acl", S::kS3, false},
      {"bkt#x", S::kS3, false},
      {"bkt%2Fx", S::kS3, false},
      {"bkt\\x", S::kS3, false},
      {"b kt", S::kS3, false},
      {std::string("bk\0t", 4), S::kS3, false},
      {"bkt\n", S::kS3, false},
      {"...", S::kS3, false},
      {"..", S::kS3, false},
      {"", S::kS3, false},
      // S3 path-style keeps the older names: upper case, "_", up to 255.
      {"Legacy_Bucket", S::kS3, true},
      {std::string(255, 'a'), S::kS3, true},
      {std::string(256, 'a'), S::kS3, false},
      {"a..b", S::kS3, true},
      {"ab", S::kS3, false},
      {"-bkt", S::kS3, false},
      {"bkt.", S::kS3, false},
      {"_bkt", S::kS3, false},
      {"192.168.5.4", S::kS3, false},
      {"192.168.5.4x", S::kS3, true},
      {"1.2.3", S::kS3, true},
      // In the host name: DNS labels only.
      {"Legacy_Bucket", S::kS3Dns, false},
      {"UPPER", S::kS3Dns, false},
      {"a_b", S::kS3Dns, false},
      {l63 + "a", S::kS3Dns, false},
      {"a..b", S::kS3Dns, false},
      {"a-.b", S::kS3Dns, false},
      {"a.-b", S::kS3Dns, false},
      {"10.0.0.1", S::kS3Dns, false},
      // Google: "_" allowed, dotted names up to 222 with parts of at most 63.
      {"gcs_bucket", S::kGcs, true},
      {"gcs_bucket", S::kGcsDns, false},
      {"Upper", S::kGcs, false},
      {dotted222, S::kGcs, true},
      {dotted222 + "b", S::kGcs, false},
      {l63 + "a", S::kGcs, false},
      {l63 + "a.b", S::kGcs, false},
      {"a..b", S::kGcs, true},
      {"a..b", S::kGcsDns, false},
      {"192.168.5.4", S::kGcs, false},
      // Azure: lower case, digits, single inner hyphens; the service's own containers.
      {"a-b-c", S::kAzure, true},
      {"a--b", S::kAzure, false},
      {"a-b-", S::kAzure, false},
      {"-ab", S::kAzure, false},
      {"a.b", S::kAzure, false},
      {"a_b", S::kAzure, false},
      {"Abc", S::kAzure, false},
      {l63, S::kAzure, true},
      {l63 + "a", S::kAzure, false},
      {"$root", S::kAzure, true},
      {"$web", S::kAzure, true},
      {"$logs", S::kAzure, true},
      {"$root", S::kS3, false},
      {"$other", S::kAzure, false},
      {"123", S::kAzure, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.name + "\" store " + std::to_string(static_cast<int>(c.store)));
    std::string problem = bucketNameProblem(c.name, c.store);
    EXPECT_EQ(problem.empty(), c.valid) << problem;
  }
}

TEST(BucketName, ReasonNamesTheOffendingByte) {
  EXPECT_EQ(bucketNameProblem("bkt/victim", S::kS3), "has the character '/'");
  EXPECT_EQ(bucketNameProblem("bkt\x01", S::kS3), "has the byte 0x01");
  EXPECT_EQ(bucketNameProblem("192.168.5.4", S::kS3), "has the form of an IP address");
}

}  // namespace
}  // namespace bf
