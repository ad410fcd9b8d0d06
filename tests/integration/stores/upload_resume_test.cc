// What an S3 upload does about the uploads and writes of other requests, against the local S3
// store through the fault proxy:
//  - an upload killed after some of its parts is taken up again by the next upload of the same
//    file: only the missing parts are sent; a file changed in between is sent whole; either way
//    no open upload is left;
//  - a late write of an upload that was overtaken (its PutObject or CompleteMultipartUpload held
//    back while another upload completed) does not replace the newer object and does not end 0;
//    a write whose answer was lost and whose retry is refused for its condition is recognised as
//    its own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/stores/store_ops_fixture.h"
#include "tests/integration/support/fault_proxy.h"
#include "tests/integration/support/json_value.h"

namespace bf::itest {
namespace {

constexpr size_t kMiB = 1024 * 1024;

// The one blobferry child of this test process, or 0 (by /proc: parent and command name).
pid_t blobferryChild() {
  pid_t found = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    long ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == "blobferry" &&
        state != 'Z') {
      found = static_cast<pid_t>(pid);
    }
  }
  ::closedir(d);
  return found;
}

// Waits (a bounded while) until pred holds.
template <typename Pred>
bool waitFor(Pred pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class UploadResume : public S3StoreTest {
 protected:
  std::string tag() const override { return "resume"; }

  // The open multipart uploads of the bucket, as the independent client lists them.
  size_t openUploads() const {
    auto j = JsonValue::parse(storeClientOk({"s3", "uploads", bucket_}));
    return j ? j->items().size() : 0;
  }

  // Parts sent through the proxy (the marker's part, 10000 of another upload, included).
  static int partsSent(const FaultProxy& p, const std::string& key) {
    int n = 0;
    for (const SeenRequest& r : p.seen()) {
      if (r.method == "PUT" && contains(r.target, "/" + key + "?partNumber=")) ++n;
    }
    return n;
  }
};

// A file of five 8 MiB parts, killed once parts 1 and 2 are in the store while 3 to 5 are held
// back (the store never sees them), then uploaded again through a fresh proxy.
TEST_F(UploadResume, KilledUploadSendsOnlyTheMissingPartsOfTheSameFile) {
  struct Case {
    const char* name;
    bool changeFile;     // rewrite the file's first part between the two runs
    bool otherMetadata;  // the second run without -tagforge: same bytes, other metadata
    int partsSent;       // by the second run, marker part included
    bool resumed;
  };
  const Case cases[] = {
      {"same file", false, false, 3, true},
      {"file changed in between", true, false, 6, false},
      {"same bytes, other metadata", false, true, 6, false},
  };
  const size_t size = 40 * kMiB;
  const std::vector<std::string> options = {"-tagforge", "-setetag", "-blocksize-kib", "8192", "-v",
                                            "-vm",       "2"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "r-" + std::to_string(&c - cases);
    // The file is not read here between the runs: a first read after a write moves its access
    // time (relatime), which the metadata carry, and a changed metadata map starts afresh.
    std::string data = patternBytes(size, 4);
    const std::string path = dir_.write(key, data);

    {
      FaultProxy proxy(store().endpoint());
      ASSERT_EQ(proxy.error(), "");
      for (const char* held : {"partNumber=3&", "partNumber=4&", "partNumber=5&"}) {
        FaultRule rule;
        rule.method = "PUT";
        rule.targetContains = held;
        rule.fault.kind = Fault::Kind::kStallSilent;
        rule.fault.stall = std::chrono::seconds(60);
        proxy.addRule(rule);
      }
      throughProxy(&proxy);
      const std::vector<std::string> a = objectArgs("upload", key, path, options);
      throughProxy(nullptr);
      RunOutput first;
      std::thread t([&] { first = run(a); });
      // Parts 1 and 2 answered (and the marker's part), parts 3 to 5 held.
      auto answered = [&](const std::string& part) {
        int n = 0;
        for (const SeenRequest& r : proxy.seen()) {
          if (contains(r.target, part) && r.status == 200) ++n;
        }
        return n;
      };
      const bool ready = waitFor([&] {
        return answered("partNumber=1&") >= 1 && answered("partNumber=2&") >= 1 &&
               answered("partNumber=10000&") >= 1 &&
               proxy.count("PUT", "partNumber=5&") + proxy.count("PUT", "partNumber=4&") +
                       proxy.count("PUT", "partNumber=3&") ==
                   3;
      });
      const pid_t child = blobferryChild();
      if (child != 0) ::kill(child, SIGKILL);
      t.join();
      ASSERT_TRUE(ready) << proxy.describe();
      ASSERT_EQ(first.signal, SIGKILL) << first.describe();
    }
    ASSERT_EQ(openUploads(), 2u) << "the killed upload and its marker";

    if (c.changeFile) {
      data = patternBytes(size, 5);
      dir_.write(key, data);
    }
    FaultProxy proxy(store().endpoint());
    ASSERT_EQ(proxy.error(), "");
    throughProxy(&proxy);
    std::vector<std::string> again = options;
    if (c.otherMetadata) again.erase(again.begin());  // "-tagforge"
    RunOutput r = run("upload", key, path, again);
    throughProxy(nullptr);
    ASSERT_EQ(r.status, 0) << r.describe() << proxy.describe();
    EXPECT_EQ(partsSent(proxy, key), c.partsSent) << proxy.describe();
    EXPECT_EQ(contains(r.err, "parts kept"), c.resumed) << r.err;
    if (c.resumed) {
      EXPECT_TRUE(contains(r.err, "2 parts kept, 3 parts sent")) << r.err;
    }
    EXPECT_TRUE(body(key) == data) << "stored bytes differ";
    auto p = props(key);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->str("etag").ends_with("-5\"")) << p->str("etag");
    EXPECT_EQ(stampedEtag(path), p->str("etag"));
    EXPECT_EQ(openUploads(), 0u) << "an open upload was left";
  }
}

// Conditional writes: the upload under test (-E of the object that was there) has its
// committing request (PutObject, or the CompleteMultipartUpload) held or its answer dropped.
TEST_F(UploadResume, LateOrRetriedWritesKeepTheNewestObject) {
  enum class Event { kOvertaken, kAnswerLost };
  struct Case {
    const char* name;
    size_t size;  // of the upload under test: one PutObject, or a multipart upload
    Event event;
    int status;  // of the upload under test
    // The refusal is the store's 412 (the write conflict's message); radosgw answers a late
    // completion of an aborted upload with an InternalError of its own.
    bool conflict;
  };
  const Case cases[] = {
      {"late PutObject", 3000, Event::kOvertaken, 235, true},
      {"late CompleteMultipartUpload", 11 * kMiB, Event::kOvertaken, 235, false},
      {"PutObject retried after its answer was lost", 3000, Event::kAnswerLost, 0, false},
      {"CompleteMultipartUpload retried after its answer was lost", 11 * kMiB, Event::kAnswerLost,
       0, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "c" + std::to_string(n++);
    const Stamped old = putStamped(key, "the previous object");
    const std::string ours = patternBytes(c.size, 6);
    // The newer upload is of the same shape: a multipart one aborts the open uploads of the key
    // first, which is what stops a late CompleteMultipartUpload on a store (radosgw) that
    // ignores its condition.
    const std::string theirs = c.size > 5 * kMiB ? patternBytes(c.size, 7) : "the newer bytes";
    const std::string path = dir_.write(key, ours);
    const std::string otherPath = dir_.write(key + "-other", theirs);
    const std::vector<std::string> options = {
        "-E", old.etag.substr(1, old.etag.size() - 2), "-setetag", "-blocksize-kib", "5120", "-vm",
        "1"};

    FaultProxy proxy(store().endpoint());
    ASSERT_EQ(proxy.error(), "");
    FaultRule rule;
    rule.method = c.size > 5 * kMiB ? "POST" : "PUT";
    rule.targetContains = c.size > 5 * kMiB ? "?uploadId=" : "";
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    if (c.event == Event::kOvertaken) {
      rule.fault.beforeForward = [released] { released.wait_for(std::chrono::seconds(60)); };
    } else {
      rule.fault.kind = Fault::Kind::kDropAnswer;
    }
    proxy.addRule(rule);
    throughProxy(&proxy);
    const std::vector<std::string> a = objectArgs("upload", key, path, options);
    throughProxy(nullptr);
    const std::vector<std::string> otherArgs = objectArgs(
        "upload", key, otherPath,
        {"-E", old.etag.substr(1, old.etag.size() - 2), "-blocksize-kib", "5120", "-vm", "1"});

    RunOutput r;
    std::thread t([&] { r = run(a); });
    if (c.event == Event::kOvertaken) {
      const bool held = waitFor([&] { return proxy.count(rule.method, rule.targetContains) > 0; });
      // The newer upload, straight to the store, on the same -E: it wins.
      RunOutput other = run(otherArgs);
      release.set_value();
      t.join();
      ASSERT_TRUE(held) << proxy.describe();
      ASSERT_EQ(other.status, 0) << other.describe();
      EXPECT_TRUE(body(key) == theirs) << "the late write replaced the newer object";
      EXPECT_EQ(stampedEtag(path), "") << "the overtaken upload stamped its file";
    } else {
      t.join();
      EXPECT_TRUE(body(key) == ours) << "stored bytes differ";
      EXPECT_EQ(stampedEtag(path), props(key)->str("etag"));
    }
    EXPECT_EQ(r.status, c.status) << r.describe() << proxy.describe();
    if (c.conflict) {
      EXPECT_TRUE(contains(r.err, "changed during the request")) << r.err;
    }
    EXPECT_EQ(openUploads(), 0u) << "an open upload was left";
  }
}

}  // namespace
}  // namespace bf::itest
