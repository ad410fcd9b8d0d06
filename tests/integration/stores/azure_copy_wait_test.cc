// The wait of Azure's "copy" and "rename" for a copy that the service reports pending, against a
// server of ours that keeps the copy pending and then reports its outcome: the pauses between the
// properties requests grow, a failed or aborted copy ends the request, and a rename whose copy
// failed never deletes its source. What the two operations do on Azurite, alike on both stores,
// is in rename_copy_test.cc.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tests/integration/support/itest.h"
#include "tests/integration/support/test_values.h"
#include "tests/support/local_server.h"

namespace bf::itest {
namespace {

// ---- the copy wait against a server of ours ------------------------------------------------

// Answers Start Copy with "pending" and then the destination's properties with the given
// statuses in turn, recording each request and when it arrived. The source's properties carry
// the ETag kSourceETag.
constexpr char kSourceETag[] = "\"0x8SOURCE\"";
class CopyStatusServer {
 public:
  explicit CopyStatusServer(std::vector<std::string> statuses)
      : statuses_(std::move(statuses)),
        server_([this](const testing::SeenRequest& r) { return answer(r); }) {}

  std::string endpoint() const { return server_.url("/devstoreaccount1"); }

  struct Seen {
    std::string method;
    bool onSource = false;  // a request about the blob "src" (else "dst")
    std::string head;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

 private:
  std::string answer(const testing::SeenRequest& r) {
    const std::string method = r.head.substr(0, r.head.find(' '));
    const bool onSource = r.head.find("/cont/src ") != std::string::npos;
    std::lock_guard<std::mutex> g(mu_);
    seen_.push_back({method, onSource, r.head, std::chrono::steady_clock::now()});
    if (onSource && method == "HEAD") {
      return testing::httpAnswer(200, "", std::string("ETag: ") + kSourceETag + "\r\n");
    }
    const std::string id = "x-ms-copy-id: copy-1\r\n";
    if (method == "PUT") return testing::httpAnswer(202, "", id + "x-ms-copy-status: pending\r\n");
    if (method == "HEAD") {
      const std::string s = next_ < statuses_.size() ? statuses_[next_++] : statuses_.back();
      return testing::httpAnswer(200, "", id + "x-ms-copy-status: " + s + "\r\n");
    }
    return testing::httpAnswer(202, "");  // DELETE
  }

  std::mutex mu_;
  std::vector<std::string> statuses_;
  size_t next_ = 0;
  std::vector<Seen> seen_;
  testing::LocalServer server_;  // last: stopped before the members its handler uses
};

std::vector<std::string> fakeArgs(const std::string& endpoint, const std::string& op) {
  return {"-az", "-e",  endpoint, "-a", "devstoreaccount1", "-s", "a2V5", "-b", "cont", "-o",
          "src", "-to", "dst",    "-p", "/nonexistent/dst", "-v", "-vm",  "2",  op};
}

TEST(AzCopyWaitServer, PendingCopyIsPolledWithGrowingPausesUntilItsOutcome) {
  struct Case {
    const char* op;
    std::vector<std::string> statuses;
    bool wantSuccess;
  };
  const Case cases[] = {
      {"copy", {"pending", "pending", "failed"}, false},
      {"copy", {"pending", "pending", "aborted"}, false},
      {"copy", {"pending", "pending", "success"}, true},
      // A rename whose copy failed never deletes its source.
      {"rename", {"pending", "pending", "failed"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " ending " + c.statuses.back());
    CopyStatusServer server(c.statuses);
    RunOutput r = runBlobferry(fakeArgs(server.endpoint(), c.op));
    if (c.wantSuccess) {
      EXPECT_EQ(r.status, 0) << r.describe();
    } else {
      EXPECT_EQ(r.status, 235) << r.describe();
      EXPECT_TRUE(contains(r.err, "Unable to copy object src to dst")) << r.describe();
      EXPECT_TRUE(contains(r.err, "ended with status " + c.statuses.back())) << r.describe();
    }
    // The copy and its wait, on the destination.
    std::vector<CopyStatusServer::Seen> seen;
    std::vector<std::string> methods;
    for (const auto& s : server.seen()) {
      if (!s.onSource) seen.push_back(s);
      if (!s.onSource) methods.push_back(s.method);
      if (!c.wantSuccess) {
        EXPECT_NE(s.method, "DELETE") << "the source was deleted although its copy failed";
      }
    }
    ASSERT_GE(methods.size(), 4u) << r.describe();
    EXPECT_EQ(std::vector<std::string>(methods.begin(), methods.begin() + 4),
              (std::vector<std::string>{"PUT", "HEAD", "HEAD", "HEAD"}));
    // A rename copies the version whose properties it read; the copy operation reads none.
    EXPECT_EQ(contains(seen[0].head, std::string("x-ms-source-if-match: ") + kSourceETag + "\r\n"),
              std::string(c.op) == "rename")
        << seen[0].head;
    // Each pause is at least the planned one (50, 100, 200 ms): the floors grow, so the pauses
    // do. Only floors are checked: a loaded machine makes any gap longer, never shorter.
    using std::chrono::milliseconds;
    for (int i = 1; i <= 3; ++i) {
      const auto gap = seen[static_cast<size_t>(i)].at - seen[static_cast<size_t>(i - 1)].at;
      EXPECT_GE(gap, milliseconds(50 << (i - 1)) - milliseconds(2)) << "pause " << i;
    }
  }
}

}  // namespace
}  // namespace bf::itest
