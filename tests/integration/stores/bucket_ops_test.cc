// Bucket operations of the built program against the local stores, checked with the
// independent client.
#include <gtest/gtest.h>

#include "src/connections/azure_contexts.h"
#include "src/frontend/runner.h"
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
  EXPECT_NE(r.err.find("Session cache cleared after the store refused the keys or the access "
                       "(Forbidden, HTTP 403)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("not-the-secret"), std::string::npos) << "secret in the log";

  // The same fixed line follows a store error that has nothing to do with the keys; the line
  // after it says so.
  r = runBlobferry(s3(bucket, "bdelete"));
  EXPECT_EQ(r.status, 235) << r.describe();  // BucketNotEmpty has no row of its own
  EXPECT_NE(r.err.find("Unable to delete bucket " + bucket), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Invalid keys, clear session cache"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Session cache cleared after a store error (BucketNotEmpty, HTTP 409); the "
                       "keys were not refused"),
            std::string::npos)
      << r.err;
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

// A bucket value that carries "/" and an object name once deleted that object and created
// objects: every operation refuses it with 156 before any request, and the store is unchanged.
TEST_F(BucketOps, BucketNameThatNamesAnObjectIsRefusedBeforeAnyRequest) {
  const std::string bucket = uniqueBucketName("s3n");
  const std::string container = uniqueBucketName("azn");
  storeClientOk({"s3", "mb", bucket});
  storeClientOk({"s3", "put", bucket, "victim", "-"}, "keep me");
  storeClientOk({"az", "mb", container});
  storeClientOk({"az", "put", container, "victim", "-"}, "keep me");
  TempDir dir;

  struct Case {
    bool azure;
    std::string bucket, op;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {false, bucket + "/victim", "bdelete", {}},
      {false, bucket + "/newobj", "bcreate", {}},
      {false, bucket + "/victim", "blookup", {}},
      {false, bucket + "/..", "head", {"-o", "victim", "-p", dir.file("h")}},
      {false, bucket + "?delete", "bdelete", {}},
      {true, container + "/victim", "bdelete", {}},
      {true, container + "/newobj", "bcreate", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bucket + " " + c.op);
    std::vector<std::string> args = c.azure ? az(c.bucket, c.op) : s3(c.bucket, c.op, c.extra);
    args.insert(args.begin(), "-http-debug");
    RunOutput r = runBlobferry(args);
    EXPECT_EQ(r.status, 156) << r.describe();
    EXPECT_NE(r.err.find("NON_BREV_ERROR 156: \"Bucket name \"" + c.bucket + "\" is not valid"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Trying"), std::string::npos) << "a request was sent:\n" << r.out;
  }

  EXPECT_EQ(storeClientOk({"s3", "get", bucket, "victim", "-"}), "keep me");
  EXPECT_NE(storeClient({"s3", "head", bucket, "newobj"}).status, 0) << "object created";
  EXPECT_EQ(storeClientOk({"az", "get", container, "victim", "-"}), "keep me");
  EXPECT_NE(storeClient({"az", "props", container, "newobj"}).status, 0) << "blob created";
  storeClientOk({"s3", "rb", bucket, "--force"});
  storeClientOk({"az", "rb", container});
}

// A lookup of a missing container ends with 235 and drops the cached context; a request that
// already holds that context goes on working with it.
TEST_F(BucketOps, AzureDropLeavesHeldContextsWorking) {
  const std::string container = uniqueBucketName("azd");
  storeClientOk({"az", "mb", container});
  config c{};
  c.az = true;
  c.endPoint = stores().azEndpoint;
  c.partSizeKib = 8192;
  c.elogInfo = std::make_shared<ErrorLogInfo>();
  c.keyInfo = std::make_shared<keyinfo>();
  c.keyInfo->accessKey = stores().azAccount;
  c.keyInfo->secretKey = stores().azKey;
  AzureObjectRef held;
  ASSERT_EQ(getAzureObject(c, &held), nullptr);

  // Another request of the same identity, in this process, fails and drops the context.
  std::vector<std::string> lookup = az(uniqueBucketName("azmissing"), "blookup");
  lookup.erase(lookup.begin(), lookup.begin() + 3);  // quiet: no -v -vm 2
  EXPECT_EQ(ZELTransferExitWithIntStatus("1", lookup, nullptr), 235);
  AzureObjectRef fresh;
  ASSERT_EQ(getAzureObject(c, &fresh), nullptr);
  EXPECT_NE(fresh.get(), held.get()) << "the context was not dropped";

  azure::ContainerPage page;
  Err e = held->client->listContainers(container, "", 0, &page);
  ASSERT_EQ(e, nullptr) << errText(e);
  ASSERT_EQ(page.containers.size(), 1u);
  EXPECT_EQ(page.containers[0].name, container);
  storeClientOk({"az", "rb", container});
}

}  // namespace
}  // namespace bf::itest
