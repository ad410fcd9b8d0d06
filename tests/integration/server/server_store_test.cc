// The request server against the local S3 store: the answer stream carries nothing but answers
// when requests ask for HTTP debug output and writer trace lines; -interactive reads its keys in
// the descriptor form and in single-shot mode; thousands of requests written at once, repeated,
// each answered exactly once with its status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/integration/support/itest.h"
#include "tests/integration/support/server_process.h"

namespace bf::itest {
namespace {

class ServerStore : public ClientBucketTest {
 protected:
  std::string bucketTag() const override { return "srv"; }

  // "-e EP -a AK -s SK -b BUCKET" as one text for request lines.
  std::string storeWords(const std::string& bucket) const {
    return "-e " + stores().s3Endpoint + " -a " + stores().s3AccessKey + " -s " +
           stores().s3SecretKey + " -b " + bucket;
  }

  RunOptions serverOptions(const std::string& requests) const {
    RunOptions o;
    o.stdinData = requests;
    o.env = {{"BLOBFERRY_HELPER_DIR", helpersDir()}};
    return o;
  }
};

TEST_F(ServerStore, AnswerStreamCarriesOnlyAnswers) {
  const std::string data(300 * 1024, 'd');
  putAndHead("obj", data);
  TempDir dir;
  const std::string path = dir.file("cached.bin");
  const std::string requests = "h1 -http-debug " + storeWords(bucket_) + " blookup\n" +  //
                               "d1 -debugwriter -http-debug " + storeWords(bucket_) +
                               " -o obj -blocksize-kib 64 -p " + path + " download\n" +  //
                               "v1 -v -vm 2 version\n";
  RunOutput r = runBlobferry({"-daemon"}, serverOptions(requests));
  ASSERT_EQ(r.status, 0) << r.describe();

  AnswerTally t(r.out);
  EXPECT_TRUE(t.notAnswers.empty()) << "answer stream: " << r.out.substr(0, 2000);
  EXPECT_EQ(t.count["h1:0"], 1) << r.describe();
  EXPECT_EQ(t.count["d1:0"], 1) << r.describe();
  EXPECT_EQ(t.count["v1:0"], 1) << r.describe();
  EXPECT_EQ(t.lines, 3u);
  EXPECT_TRUE(readFile(path) == data);
  // The debug output and the trace lines were written, to standard error.
  EXPECT_NE(r.err.find("HEAD /" + bucket_), std::string::npos) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("WriteAt("), std::string::npos) << r.err.substr(0, 2000);
}

TEST_F(ServerStore, InteractiveReadsKeysWhereTheyDoNotMixWithRequests) {
  const std::string keys = stores().s3AccessKey + "\n" + stores().s3SecretKey + "\n\n";
  const std::string words = "-interactive -e " + stores().s3Endpoint + " -b " + bucket_;

  // Descriptor form: requests on descriptor 5, keys on standard input.
  {
    Server server({.fdForm = true});
    server.send("i1 " + words + " blookup\n");
    server.sendKeys(keys);
    EXPECT_EQ(server.readAnswer(), "i1:0");
    server.send("quit\n");
    EXPECT_EQ(server.waitExit(), 0);
  }
  // Single-shot mode.
  RunOptions o;
  o.stdinData = keys;
  RunOutput r =
      runBlobferry({"-interactive", "-e", stores().s3Endpoint, "-b", bucket_, "blookup"}, o);
  EXPECT_EQ(r.status, 0) << r.describe();
}

TEST_F(ServerStore, ThousandsOfRequestsAtOnceAreEachAnsweredOnce) {
  const std::string missing = uniqueBucketName("none");
  // Three kinds in turn: no store call, a bucket that exists, one that does not (HeadBucket
  // 404, which keeps the cached session).
  const std::string kinds[3][2] = {
      {"version", "0"},
      {storeWords(bucket_) + " blookup", "0"},
      {storeWords(missing) + " blookup", "136"},
  };
  const int n = 2000;
  std::string requests;
  std::map<std::string, int> want;
  for (int i = 0; i < n; ++i) {
    const auto& k = kinds[i % 3];
    const std::string id = "q" + std::to_string(i);
    requests += id + " " + k[0] + "\n";
    want[id + ":" + k[1]] = 1;
  }

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string out;
    if (round == 1) {
      // The descriptor form once.
      Server server({.fdForm = true});
      server.send(requests);
      server.closeInput();
      out = server.readToEnd();
      EXPECT_EQ(server.waitExit(60000), 0);
    } else {
      RunOutput r = runBlobferry({"-daemon"}, serverOptions(requests));
      ASSERT_EQ(r.status, 0) << r.describe();
      out = r.out;
    }
    AnswerTally t(out);
    EXPECT_TRUE(t.notAnswers.empty()) << t.notAnswers.front();
    EXPECT_EQ(t.lines, static_cast<size_t>(n));
    int wrong = 0;
    for (const auto& [line, count] : want) {
      if (t.count[line] != count && ++wrong <= 10) {
        ADD_FAILURE() << line << " came " << t.count[line] << " times";
      }
    }
    EXPECT_EQ(wrong, 0);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace bf::itest
