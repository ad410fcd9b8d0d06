// Shared fixture of the store tests of the operations that write to S3 (upload, delete,
// showinfo, the round trip): a bucket of the test's own, a scratch directory, the built program
// run with the stand-in helpers on a host in UTC, and reads of what reached the store through
// the independent client.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/integration/support/itest.h"
#include "tests/integration/support/json_value.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {

// Whether text has the answer line "<id>:<status>" for id, at the start of a line.
inline bool hasAnswerFor(const std::string& text, const std::string& id) {
  for (size_t p = text.find(id + ":"); p != std::string::npos; p = text.find(id + ":", p + 1)) {
    if ((p == 0 || text[p - 1] == '\n') && text.find('\n', p) != std::string::npos) return true;
  }
  return false;
}

// Runs `blobferry -daemon` with the request lines on its standard input and collects its
// standard output until every id has its answer line (or a minute passed); then ends the
// request stream and waits for the server. Standard error goes to errPath when given.
inline std::string serverSession(const std::vector<std::string>& lines,
                                 const std::vector<std::string>& ids, const RunOptions& o,
                                 const std::string& errPath = "") {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return "<pipe>";
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return "<pipe>";
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (!errPath.empty()) {
      int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e >= 0) ::dup2(e, 2);
    }
    for (const auto& [k, v] : o.env) ::setenv(k.c_str(), v.c_str(), 1);
    std::string prog = blobferryPath();
    ::execl(prog.c_str(), prog.c_str(), "-daemon", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string got;
  if (pid > 0) {
    std::string req;
    for (const auto& l : lines) req += l + "\n";
    EXPECT_EQ(::write(in[1], req.data(), req.size()), static_cast<ssize_t>(req.size()));
    auto done = [&] {
      for (const auto& id : ids) {
        if (!hasAnswerFor(got, id)) return false;
      }
      return true;
    };
    while (!done()) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(in[1]);  // the end of the request stream stops the server
  ::close(out[0]);
  if (pid > 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  return got;
}

// One request line: the id and the words joined by blanks (no word may hold a blank).
inline std::string requestLine(const std::string& id, const std::vector<std::string>& words) {
  std::string line = id;
  for (const auto& w : words) line += " " + w;
  return line;
}

class S3WriteTest : public ClientBucketTest {
 protected:
  std::string bucketTag() const override { return "upl"; }

  // The options that reach the local store, then extra, then the operation word.
  std::vector<std::string> args(const std::string& op, const std::string& key,
                                const std::string& path,
                                const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a = {"-e", endpoint_.empty() ? stores().s3Endpoint : endpoint_,
                                  "-a", stores().s3AccessKey,
                                  "-s", stores().s3SecretKey,
                                  "-b", bucket_,
                                  "-o", key,
                                  "-p", path};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(op);
    return a;
  }

  RunOptions opts() const {
    RunOptions o;
    o.env = {{"BLOBFERRY_HELPER_DIR", helpersDir()},
             {"BLOBFERRY_HELPER_LOG", dir_.file("helper.log")},
             {"TZ", "UTC"}};
    return o;
  }

  RunOutput run(const std::string& op, const std::string& key, const std::string& path,
                const std::vector<std::string>& extra = {}) const {
    return runBlobferry(args(op, key, path, extra), opts());
  }
  RunOutput upload(const std::string& key, const std::string& path,
                   const std::vector<std::string>& extra = {}) const {
    return run("upload", key, path, extra);
  }

  // The object as the independent client sees it; nullopt when it does not exist.
  std::optional<JsonValue> head(const std::string& key) const {
    RunOutput r = storeClient({"s3", "head", bucket_, key});
    if (r.status == 3) return std::nullopt;
    EXPECT_EQ(r.status, 0) << r.describe();
    return JsonValue::parse(r.out);
  }
  // A user-metadata value of the object, or nullopt.
  std::optional<std::string> metaValue(const JsonValue& head, const std::string& name) const {
    const JsonValue* m = head.get("metadata");
    if (!m || !m->get(name)) return std::nullopt;
    return m->get(name)->asString();
  }
  std::string body(const std::string& key) const {
    return storeClientOk({"s3", "get", bucket_, key, "-"});
  }
  bool exists(const std::string& key) const {
    return storeClient({"s3", "head", bucket_, key}).status == 0;
  }

  // The attribute buffer the stand-in helper reads for path (with -X).
  std::string attrBuffer(const std::string& path) const {
    RunOutput r = runProgram(helpersDir() + "/nodeforge", {"-X", "-A", "-F", path});
    EXPECT_EQ(r.status, 0) << r.describe();
    while (!r.out.empty() && isspace(static_cast<unsigned char>(r.out.back()))) r.out.pop_back();
    return r.out;
  }

  std::string endpoint_;  // empty: the store itself (tests may put a proxy in between)
  TempDir dir_;
};

}  // namespace bf::itest
