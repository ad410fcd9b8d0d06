// Bucket operations of the built program against the local stores, checked with the
// independent client.
#include <gtest/gtest.h>

#include "tests/integration/support/itest.h"

namespace bf::itest {
namespace {

class BucketOps : public StoreTest {
 protected:
  std::vector<std::string> s3(const std::string& bucket, const std::string& op,
                              std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"-v",
                                  "-vm",
                                  "2",
                                  "-e",
                                  stores().s3Endpoint,
                                  "-a",
                                  stores().s3AccessKey,
                                  "-s",
                                  stores().s3SecretKey,
                                  "-b",
                                  bucket};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(op);
    return a;
  }
  std::vector<std::string> az(const std::string& container, const std::string& op) const {
    return {
        "-v", "-vm",          "2",  "-az",     "-e", stores().azEndpoint, "-a", stores().azAccount,
        "-s", stores().azKey, "-b", container, op};
  }
};

TEST_F(BucketOps, S3CreateLookupDelete) {
  const std::string bucket = uniqueBucketName("s3b");

  RunOutput r = runBlobferry(s3(bucket, "blookup"));
  EXPECT_EQ(r.status, 136) << r.describe();  // HeadBucket 404, a debug line only

  r = runBlobferry(s3(bucket, "bcreate"));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(storeClient({"s3", "ls", bucket}).status, 0) << "bucket not created";

  // An existing bucket ends with 17 before any create request is sent.
  r = runBlobferry(s3(bucket, "bcreate", {"-http-debug"}));
  EXPECT_EQ(r.status, 17) << r.describe();
  EXPECT_NE(
      r.err.find("BREV_ERROR 17: \"Bucket " + bucket + " already exists \" UNDERLYING \"<nil>\""),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("PUT /" + bucket), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("HEAD /" + bucket), std::string::npos) << r.out;

  r = runBlobferry(s3(bucket, "blookup"));
  EXPECT_EQ(r.status, 0) << r.describe();

  r = runBlobferry(s3(bucket, "bdelete"));
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_NE(storeClient({"s3", "ls", bucket}).status, 0) << "bucket still there";
}

TEST_F(BucketOps, S3RefusedKeysAndNonEmptyBucket) {
  const std::string bucket = uniqueBucketName("s3k");
  ASSERT_EQ(runBlobferry(s3(bucket, "bcreate")).status, 0);
  storeClientOk({"s3", "put", bucket, "k", "-"}, "data");

  std::vector<std::string> wrong = s3(bucket, "blookup");
  wrong[8] = "not-the-secret";
  RunOutput r = runBlobferry(wrong);
  EXPECT_EQ(r.status, 147) << r.describe();
  EXPECT_NE(r.err.find("Invalid keys, clear session cache"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("not-the-secret"), std::string::npos) << "secret in the log";

  r = runBlobferry(s3(bucket, "bdelete"));
  EXPECT_EQ(r.status, 235) << r.describe();  // BucketNotEmpty has no row of its own
  EXPECT_NE(r.err.find("Unable to delete bucket " + bucket), std::string::npos) << r.err;
  storeClientOk({"s3", "rb", bucket, "--force"});
}

TEST_F(BucketOps, S3EmptyKeysAreRefusedBeforeAnyRequest) {
  // With -interactive the keys come from standard input; empty ones reach the client.
  std::vector<std::string> args = {"-interactive",          "-e",     stores().s3Endpoint, "-b",
                                   uniqueBucketName("s3e"), "blookup"};
  RunOptions opts;
  opts.stdinData = "";
  RunOutput r = runBlobferry(args, opts);
  EXPECT_EQ(r.status, 135) << r.describe();
}

TEST_F(BucketOps, AzureCreateLookupDelete) {
  const std::string base = uniqueBucketName("azb");
  // Containers whose names extend the one looked up do not count as a match.
  ASSERT_EQ(runBlobferry(az(base + "1", "bcreate")).status, 0);
  ASSERT_EQ(runBlobferry(az(base + "2", "bcreate")).status, 0);
  RunOutput r = runBlobferry(az(base, "blookup"));
  EXPECT_EQ(r.status, 235) << r.describe();
  EXPECT_NE(r.err.find("NON_BREV_ERROR 235: \"Unable to lookup bucket " + base + "\""),
            std::string::npos)
      << r.err;

  r = runBlobferry(az(base, "bcreate"));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(storeClient({"az", "ls", base}).status, 0) << "container not created";
  EXPECT_EQ(runBlobferry(az(base, "blookup")).status, 0);
  EXPECT_EQ(runBlobferry(az(base, "bcreate")).status, 151);
  EXPECT_EQ(runBlobferry(az(base, "bdelete")).status, 0);
  EXPECT_EQ(runBlobferry(az(base, "bdelete")).status, 153);
  for (const char* suffix : {"1", "2"}) {
    EXPECT_EQ(runBlobferry(az(base + suffix, "bdelete")).status, 0);
  }
}

TEST_F(BucketOps, AzureInvalidAccountKeyEndsWith235) {
  std::vector<std::string> args = az(uniqueBucketName("azk"), "blookup");
  args[9] = "not base64!";
  RunOutput r = runBlobferry(args);
  EXPECT_EQ(r.status, 235) << r.describe();
  EXPECT_EQ(r.err.find("not base64!"), std::string::npos) << "key in the log";
}

}  // namespace
}  // namespace bf::itest
