// The Azure "rename", "upload-attrs" and "copy" operations of the built program against Azurite,
// checked with the independent client; and the copy wait against a server of ours that keeps a
// copy pending and then reports it failed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tests/integration/stores/store_ops_fixture.h"
#include "tests/support/local_server.h"

namespace bf::itest {
namespace {

// Checks moves, copies and metadata rewrites in two ways. Tests on this fixture seed blobs with
// the independent client, run one operation, then compare the blobs, the local file's stamp or the
// program's log with what the operation should leave behind. The copy-wait test at the end needs
// no store: CopyStatusServer plays scripted copy statuses and records the requests, so their order
// and spacing can be checked. The local path given with -p is the one before the rename, and the
// program derives the new path from it.
class AzRenameCopy : public AzureStoreTest {
 protected:
  // Lists the whole container in sorted order, so comparing with an exact list also proves that
  // old names are gone and nothing extra was made. A listing that does not parse gives an empty
  // list.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    auto j = JsonValue::parse(storeClientOk({"az", "ls", bucket_}));
    if (j) {
      for (const auto& item : j->items()) out.push_back(item.str("name"));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(AzRenameCopy, RenameMovesBlobAndMetadataBlobAndStampsTheNewPath) {
  put("dir/a", "payload", {"zel_xattr=yes", "zel_uid=12"});
  put(".zel/dir/a", "big buffer");
  // The cache has already renamed the file.
  const std::string newPath = dir_.write("cache/dir/b", "payload");
  // -p names the old path, which does not exist here; the stamp checked below must therefore land
  // on the path derived from -to.
  RunOutput r = run("rename", "dir/a", dir_.file("cache/dir/a"), {"-to", "dir/b", "-setetag"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(names(), (std::vector<std::string>{".zel/dir/b", "dir/b"}));
  EXPECT_EQ(body("dir/b"), "payload");
  EXPECT_EQ(body(".zel/dir/b"), "big buffer");
  auto p = props("dir/b");
  ASSERT_TRUE(p);
  EXPECT_EQ(metaValue(*p, "zel_uid"), "12");  // kept without -pmode 11
  EXPECT_EQ(stampedEtag(newPath), p->str("etag"));
}

// The new path is the old one with the source key replaced by the -to key. For "dir/" the path
// "cache/dir" first becomes "cache/dir/", then "cache/other/". For "x/x" in "cache/x/x/x" the
// match nearest the end is replaced, giving "cache/x/x/y"; replacing the first match would give
// "cache/x/y/x". The local files are never created, since only the logged path is checked.
TEST_F(AzRenameCopy, RenameWithoutMetadataBlobAndPathRule) {
  struct Case {
    const char* name;
    std::string from, to, path;
    std::string wantNewPath;  // under the scratch directory
  } cases[] = {
      {"file", "f/a", "f/b", "cache/f/a", "cache/f/b"},
      {"directory object: a slash is appended first", "dir/", "other/", "cache/dir",
       "cache/other/"},
      {"the last occurrence is replaced", "x/x", "x/y", "cache/x/x/x", "cache/x/x/y"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    put(k.from, k.from.ends_with("/") ? "directory object" : "data");
    RunOutput r = run("rename", k.from, dir_.file(k.path), {"-to", k.to, "-v", "-vm", "2"});
    ASSERT_EQ(r.status, 0) << r.describe();
    // The line break at the end pins the end of the path, so a longer path that merely starts with
    // the expected one does not match.
    EXPECT_TRUE(contains(
        r.err, "rename: current path to set etag in rename is " + dir_.file(k.wantNewPath) + "\n"))
        << r.err;
    EXPECT_FALSE(exists(k.from));
    EXPECT_TRUE(exists(k.to));
  }
}

// The blob starts with uid 1 and a stale buffer while the local file has other values, so each
// value found afterwards shows which side it came from: 321 and 654 can only come from the file.
TEST_F(AzRenameCopy, RenameWithPmode11TakesTheFilesMetadataFromTheNewPath) {
  const std::string value(2000, 'v');  // a buffer above the metadata blob threshold
  const std::string newPath = dir_.write("cache/n", "payload");
  ASSERT_EQ(::setxattr(newPath.c_str(), "user.k", value.data(), value.size(), 0), 0);
  // Changing the owner to another user needs root privileges, so the test stops here without them.
  ASSERT_EQ(::chown(newPath.c_str(), 321, 654), 0);
  put("o", "payload", {"zel_uid=1"});
  put(".zel/o", "stale buffer");

  RunOutput r = run("rename", "o", dir_.file("cache/o"), {"-to", "n", "-pmode", "11"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(names(), (std::vector<std::string>{".zel/n", "n"}));
  auto p = props("n");
  ASSERT_TRUE(p);
  EXPECT_EQ(metaValue(*p, "zel_uid"), "321");
  EXPECT_EQ(metaValue(*p, "zel_gid"), "654");
  EXPECT_EQ(metaValue(*p, "zel_xattr"), "yes");
  EXPECT_EQ(body(".zel/n"), attrBuffer(newPath));
}

TEST_F(AzRenameCopy, RenameFailures) {
  // No source blob: the copy cannot start; nothing is created.
  RunOutput r = run("rename", "absent", dir_.file("absent"), {"-to", "there", "-v", "-vm", "2"});
  EXPECT_EQ(r.status, 136) << r.describe();
  EXPECT_TRUE(contains(r.err, "Unable to copy object absent to there")) << r.err;
  EXPECT_FALSE(exists("there"));

  // A failing stamp after the rename does not fail the request.
  put("s1", "data");
  const std::string bad = dir_.path() + "/bad-helpers";
  dir_.write("bad-helpers/nodeforge", "#!/bin/sh\nexit 7\n");
  ASSERT_EQ(::chmod((bad + "/nodeforge").c_str(), 0755), 0);
  helperDir_ = bad;
  // The file must exist at the new path, so that the helper's exit status 7 is what makes the
  // stamp fail.
  dir_.write("cache/s2", "data");
  r = run("rename", "s1", dir_.file("cache/s1"), {"-to", "s2", "-setetag", "-v", "-vm", "2"});
  helperDir_.clear();
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "rename: failed to set etag")) << r.err;
  EXPECT_TRUE(exists("s2"));
  EXPECT_FALSE(exists("s1"));
}

// The two sizes fall on either side of the threshold: a 10-byte value travels inside the blob's
// own metadata as zel_xattr_buf, a 2000-byte one goes to the blob under .zel/ and leaves only the
// zel_xattr marker. Both cases begin with a stale buffer blob, which must be removed or
// overwritten.
TEST_F(AzRenameCopy, UploadAttrsRewritesMetadataAndTheMetadataBlob) {
  struct Case {
    const char* name;
    size_t valueSize;
    bool wantMetadataBlob;
  } cases[] = {
      {"now small: the stale metadata blob goes", 10, false},
      {"large: the metadata blob is rewritten", 2000, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string name = "ua" + std::to_string(k.valueSize);
    const std::string path = dir_.write(name, "file data");
    const std::string value(k.valueSize, 'q');
    ASSERT_EQ(::setxattr(path.c_str(), "user.k", value.data(), value.size(), 0), 0);
    put(name, "blob data", {"zel_xattr=yes"});
    put(".zel/" + name, "stale buffer");

    RunOutput r = run("upload-attrs", name, path, {"-setetag"});
    ASSERT_EQ(r.status, 0) << r.describe();
    // The local file holds different text, so this shows that only metadata was sent and the
    // content was left alone.
    EXPECT_EQ(body(name), "blob data");
    auto p = props(name);
    ASSERT_TRUE(p);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // The mode is stored in decimal with the file type bits included: a regular file with 0644
    // gives 33188.
    EXPECT_EQ(metaValue(*p, "zel_mode"), std::to_string(st.st_mode));
    // Writing metadata gives a blob a new ETag, so the stamp must be the one from after the write,
    // not the one put() produced.
    EXPECT_EQ(stampedEtag(path), p->str("etag"));
    if (k.wantMetadataBlob) {
      EXPECT_EQ(metaValue(*p, "zel_xattr"), "yes");
      EXPECT_EQ(body(".zel/" + name), attrBuffer(path));
    } else {
      EXPECT_FALSE(metaValue(*p, "zel_xattr"));
      EXPECT_EQ(metaValue(*p, "zel_xattr_buf"), attrBuffer(path));
      EXPECT_FALSE(exists(".zel/" + name));
    }
  }
}

// A literal percent sign must itself be escaped on the wire: "x%20y" sent as it stands would name
// the blob "x y". Both names are exposed to this, the target in the request URL and the source in
// the copy source header.
TEST_F(AzRenameCopy, CopyKeepsDataAndMetadataForNamesThatNeedEscaping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b", "c d"}, {"p+q", "r+s"}, {"x%20y", "z%2Bw"}, {"dir/mixed +%", "dir/copied +%"}};
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(from);
    put(from, "data of " + from, {"zel_uid=7"});
    RunOutput r = run("copy", from, dir_.file("unused"), {"-to", to});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(body(to), "data of " + from);
    auto p = props(to);
    ASSERT_TRUE(p);
    EXPECT_EQ(metaValue(*p, "zel_uid"), "7");
    EXPECT_TRUE(exists(from)) << "a copy keeps its source";
  }
  RunOutput r = run("copy", "absent", dir_.file("unused"), {"-to", "t"});
  EXPECT_EQ(r.status, 136) << r.describe();
}

// ---- the copy wait against a server of ours ------------------------------------------------

// Answers Start Copy with "pending" and then the destination's properties with the given
// statuses in turn, recording each request and when it arrived. The source's properties carry
// the ETag kSourceETag.
constexpr char kSourceETag[] = "\"0x8SOURCE\"";
class CopyStatusServer {
 public:
  // The handler captures this, and server_ is initialised after statuses_, so a request cannot
  // find the script unset. The list must not be empty, because answer() falls back on its last
  // element.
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
  // Returns a copy taken under the lock, so the caller can walk it while the server may still be
  // recording.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

 private:
  std::string answer(const testing::SeenRequest& r) {
    const std::string method = r.head.substr(0, r.head.find(' '));
    // The space after the name ties the match to the request line. A copy source header also ends
    // in /cont/src, but a line break follows it there, so the PUT to "dst" is not mistaken for a
    // request about the source.
    const bool onSource = r.head.find("/cont/src ") != std::string::npos;
    std::lock_guard<std::mutex> g(mu_);
    seen_.push_back({method, onSource, r.head, std::chrono::steady_clock::now()});
    // Answered before the script is touched, so reading the source's properties uses up none of
    // the statuses.
    if (onSource && method == "HEAD") {
      return testing::httpAnswer(200, "", std::string("ETag: ") + kSourceETag + "\r\n");
    }
    const std::string id = "x-ms-copy-id: copy-1\r\n";
    if (method == "PUT") return testing::httpAnswer(202, "", id + "x-ms-copy-status: pending\r\n");
    if (method == "HEAD") {
      // Once the script runs out its last status repeats, so extra polls keep seeing the same
      // outcome.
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

// The local path need not exist, as these runs ask for no stamp, and answer() does not look at the
// account key. Verbose logging is on because the failure text is looked up in the log.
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
      // "failed" and "aborted" end with the same exit status; the status word in the message tells
      // them apart.
      EXPECT_EQ(r.status, 235) << r.describe();
      EXPECT_TRUE(contains(r.err, "Unable to copy object src to dst")) << r.describe();
      EXPECT_TRUE(contains(r.err, "ended with status " + c.statuses.back())) << r.describe();
    }
    // The copy and its wait, on the destination.
    std::vector<CopyStatusServer::Seen> seen;
    std::vector<std::string> methods;
    for (const auto& s : server.seen()) {
      // A rename reads the source's properties before copying, so source requests are left out to
      // give both operations the same expected sequence.
      if (!s.onSource) seen.push_back(s);
      if (!s.onSource) methods.push_back(s.method);
      if (!c.wantSuccess) {
        EXPECT_NE(s.method, "DELETE") << "the source was deleted although its copy failed";
      }
    }
    // Stops the test before the checks below index the first four entries of seen.
    ASSERT_GE(methods.size(), 4u) << r.describe();
    // Only the start is compared, because requests about names other than the source, such as
    // those under .zel/, may follow the wait.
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
      // With the 2 ms of slack the floors are 48, 98 and 198 ms. Times are taken on arrival, so a
      // request recorded slightly late shortens the gap that follows it.
      EXPECT_GE(gap, milliseconds(50 << (i - 1)) - milliseconds(2)) << "pause " << i;
    }
  }
}

}  // namespace
}  // namespace bf::itest
