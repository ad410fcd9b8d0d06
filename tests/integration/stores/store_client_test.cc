// Tests of the long-running form of the independent store client: it answers as the one-shot
// form does (output, message, exit status), passes any bytes through unchanged, serves callers
// on several threads at once, and a server past the time limit is killed without spoiling the
// next call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "src/util/unique_fd.h"
#include "tests/integration/support/client_server.h"
#include "tests/integration/support/itest.h"
#include "tests/support/scoped_env.h"

namespace bf::itest {
namespace {

class StoreClientServer : public ClientBucketTest {
 protected:
  std::string bucketTag() const override { return "client"; }
};

TEST_F(StoreClientServer, AnswersAsTheOneShotClientDoes) {
  storeClientOk({"s3", "put", bucket_, "dir/a b", "-", "k=v"}, "body\n");
  const std::vector<std::vector<std::string>> commands = {
      {"s3", "head", bucket_, "dir/a b"},
      {"s3", "get", bucket_, "dir/a b", "-"},
      {"s3", "ls", bucket_},
      {"s3", "head", bucket_, "missing"},               // 3, with the store's message
      {"s3", "get", bucket_},                           // usage: 2
      {"s3", "no-such-command", bucket_},               // 2
      {"az", "props", "bf-no-such-container-p3", "x"},  // 3 from the other SDK
  };
  for (const auto& args : commands) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    SCOPED_TRACE(line);
    std::vector<std::string> oneShotArgs = {stores().clientScript};
    oneShotArgs.insert(oneShotArgs.end(), args.begin(), args.end());
    RunOptions opts;
    opts.unsetEnv = {"AWS_CA_BUNDLE"};
    const RunOutput want = runProgram("node", oneShotArgs, opts);
    const RunOutput got = storeClient(args);
    EXPECT_EQ(got.status, want.status) << got.describe() << "\none-shot: " << want.describe();
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
    EXPECT_FALSE(got.timedOut);
  }
}

TEST_F(StoreClientServer, BytesPassUnchanged) {
  std::string every;
  for (int i = 0; i < 256; ++i) every += static_cast<char>(i);
  std::string large;  // more than a pipe buffer, with newlines and NULs throughout
  while (large.size() < 1024 * 1024 + 3) large += every;
  const struct {
    const char* name;
    std::string data;
  } cases[] = {{"empty", ""}, {"every byte value", every}, {"large", large}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeClientOk({"s3", "put", bucket_, c.name, "-"}, c.data);
    const RunOutput r = storeClient({"s3", "get", bucket_, c.name, "-"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(r.out == c.data) << "got " << r.out.size() << " bytes of " << c.data.size();
  }
}

TEST_F(StoreClientServer, CallersOnSeveralThreadsGetTheirOwnAnswers) {
  constexpr int kThreads = 4;
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    try {
      threads.emplace_back([this, i, &got] {
        const std::string key = "t" + std::to_string(i);
        storeClientOk({"s3", "put", bucket_, key, "-"}, std::string(1000 + i, 'a' + i));
        got[i] = storeClientOk({"s3", "get", bucket_, key, "-"});
      });
    } catch (const std::system_error& e) {
      ADD_FAILURE() << "cannot start a thread: " << e.what();
      break;
    }
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < threads.size(); ++i) {
    EXPECT_EQ(got[i], std::string(1000 + i, 'a' + static_cast<char>(i))) << "thread " << i;
  }
}

TEST_F(StoreClientServer, ServerPastTheTimeLimitIsKilledAndTheNextCallWorks) {
  // A listener that never accepts: the client's request gets no answer.
  UniqueFd silent(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(silent.valid());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(silent.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(silent.get(), 8), 0);
  ASSERT_EQ(getsockname(silent.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);

  RunOutput r;
  {
    testutil::ScopedEnv silentEndpoint("BF_S3_ENDPOINT",
                                       "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    r = runStoreClient({"s3", "ls", bucket_}, "", std::chrono::milliseconds(1500));
  }
  EXPECT_TRUE(r.timedOut) << r.describe();
  EXPECT_EQ(r.status, 128 + 9) << r.describe();

  storeClientOk({"s3", "put", bucket_, "after", "-"}, "still served");
  EXPECT_EQ(storeClientOk({"s3", "get", bucket_, "after", "-"}), "still served");
}

}  // namespace
}  // namespace bf::itest
