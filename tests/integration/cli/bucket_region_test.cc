// A bucket in another region than the one the request was signed for: the store refuses with 301
// PermanentRedirect (x-amz-bucket-region) or 400 AuthorizationHeaderMalformed (the region in the
// error document), and the request, which ends with the status of any unclassified failure, says
// in a line of its own which region the bucket is in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/integration/support/itest.h"
#include "tests/support/local_server.h"

namespace bf::itest {
namespace {

using bf::testing::LocalServer;
using bf::testing::SeenRequest;

// An S3 error answer; a HEAD answer carries the headers only, as S3 sends it.
std::string errorAnswer(const SeenRequest& r, int status, const std::string& headers,
                        const std::string& code, const std::string& extra) {
  const bool head = bf::testing::requestLine(r).rfind("HEAD ", 0) == 0;
  const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code +
                           "</Code><Message>refused</Message>" + extra +
                           "<RequestId>R1</RequestId></Error>";
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
         "Content-Type: application/xml\r\nContent-Length: " +
         std::to_string(head ? 0 : body.size()) + "\r\n\r\n" + (head ? "" : body);
}

// Answers by the bucket, the first element of the path.
std::string answer(const SeenRequest& r) {
  const std::string line = bf::testing::requestLine(r);
  auto about = [&](const std::string& bucket) {
    return line.find(" /" + bucket + "/") != std::string::npos ||
           line.find(" /" + bucket + " ") != std::string::npos ||
           line.find(" /" + bucket + "?") != std::string::npos;
  };
  if (about("moved")) {
    return errorAnswer(r, 301, "x-amz-bucket-region: eu-west-1\r\n", "PermanentRedirect",
                       "<Bucket>moved</Bucket><Endpoint>moved.s3.eu-west-1.example</Endpoint>");
  }
  if (about("malformed")) {
    return errorAnswer(r, 400, "", "AuthorizationHeaderMalformed", "<Region>ap-south-1</Region>");
  }
  if (about("missing")) {
    return errorAnswer(r, 404, "x-amz-bucket-region: us-east-1\r\n", "NoSuchBucket", "");
  }
  return errorAnswer(r, 500, "", "InternalError", "");
}

TEST(BucketRegion, RefusalNamesTheBucketsRegion) {
  LocalServer server(answer);
  const std::string endpoint = server.url("");
  TempDir dir;
  struct Case {
    const char* name;
    std::string op, bucket, region;
    int status;
    std::string line;  // the region line; empty: none
  };
  const std::vector<Case> cases = {
      {"HEAD answered 301", "blookup", "moved", "us-east-1", 235,
       "bucket moved is in region eu-west-1, not in us-east-1: give -r eu-west-1"},
      {"GET answered 301", "download", "moved", "us-east-1", 235,
       "bucket moved is in region eu-west-1, not in us-east-1: give -r eu-west-1"},
      {"400 with the region in the document", "download", "malformed", "us-east-1", 235,
       "bucket malformed is in region ap-south-1, not in us-east-1: give -r ap-south-1"},
      {"301 though signed for the bucket's region", "blookup", "moved", "eu-west-1", 235,
       "bucket moved is in region eu-west-1, which the endpoint " + endpoint +
           " does not serve: give an endpoint of that region"},
      {"another refusal that names the signed region", "blookup", "missing", "us-east-1", 136, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-v", "-vm", "1",  "-e",     endpoint, "-a",    "ak",
                                     "-s", "sk",  "-r", c.region, "-b",     c.bucket};
    if (c.op == "download") {
      args.insert(args.end(), {"-o", "obj", "-p", dir.path() + "/got"});
    }
    args.push_back(c.op);
    RunOutput r = runBlobferry(args);
    EXPECT_EQ(r.status, c.status) << r.describe();
    if (c.line.empty()) {
      EXPECT_EQ(r.err.find(" is in region "), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("blobferry: reqId 0 " + c.line), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace bf::itest
