// The common ground of the store matrices, which run one operation once without interference to
// learn its store requests and helper runs, then once for each of those moments with an action
// made there: before the nth store request (from a fault proxy's beforeForward callback) or just
// before or just after the nth helper run (wrapper helpers that count their runs and call the
// stand-ins). Here: the moments and their names, the wrapper helpers, and the reads of the
// bucket that every matrix needs (an object whole, an empty bucket, a stamp made as a download
// would make it).
//
// MatrixTest owns a scratch directory of wrappers and their control files (CTL): CTL/runs counts
// the runs, CTL/at and CTL/when say at which run, before or after the stand-in, CTL/action.sh
// runs. The action gets the wrapper's parent (the program) as its argument; an action that fails
// at a "before" moment ends the wrapper there without running the stand-in.
// One test owns a fixture; nothing here is shared between threads but the proxy callbacks' use
// of the const members, which only read.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/integration/stores/store_ops_fixture.h"
#include "tests/integration/support/fault_proxy.h"
#include "tests/integration/support/itest.h"
#include "tests/integration/support/json_value.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {

// When the action is made: before the nth store request, or just before or just after the nth
// helper run (1-based; trace-line runs are not counted).
struct Moment {
  enum class At { kNever, kRequest, kBeforeHelper, kAfterHelper } at = At::kNever;
  int n = 0;
  std::string what;  // the request or helper run, as the undisturbed run showed it
};

inline std::string momentText(const Moment& m) {
  switch (m.at) {
    case Moment::At::kNever:
      return "undisturbed";
    case Moment::At::kRequest:
      return "before request " + std::to_string(m.n) + " (" + m.what + ")";
    case Moment::At::kBeforeHelper:
      return "before helper run " + std::to_string(m.n) + " (" + m.what + ")";
    case Moment::At::kAfterHelper:
      return "after helper run " + std::to_string(m.n) + " (" + m.what + ")";
  }
  return "";
}

// A recorded helper run by its form: the tool and the flags that select the form
// ("nodeforge -X -A", "nodeforge -G"), or tagforge and its first word.
inline std::string helperForm(const std::string& line) {
  const std::string tool = line.substr(0, line.find(' '));
  if (tool == "tagforge") {
    const size_t b = line.find('"'), e = line.find('"', b + 1);
    return b == std::string::npos ? tool : tool + " " + line.substr(b + 1, e - b - 1);
  }
  std::string out = tool;
  for (const char* flag : {"-X", "-A", "-B", "-G", "-S", "-d", "-l", "-C", "-H"}) {
    if (contains(line, " " + recorded(flag))) out += std::string(" ") + flag;
  }
  return out;
}

inline std::string unquoted(const std::string& etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    return etag.substr(1, etag.size() - 2);
  }
  return etag;
}

inline std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::map<std::string, std::string> metadataOf(const JsonValue& p) {
  std::map<std::string, std::string> out;
  if (const JsonValue* m = p.get("metadata")) {
    for (const auto& [name, value] : m->members()) out[name] = value.asString();
  }
  return out;
}

// An object as the independent client reads it.
struct ObjectNow {
  bool exists = false;
  std::string body, etag;
  std::map<std::string, std::string> meta;  // user metadata, names as the store returns them
  JsonValue props;
};

// The wrapper helper of the stand-in `real`: each run (but a trace line) adds one to CTL/runs;
// the run whose number is in CTL/at runs CTL/action.sh with the wrapper's parent just before or
// just after the stand-in, as CTL/when says. Standard input and output pass through to the
// stand-in, so the program sees the helper it expects.
inline std::string wrapperScript(const std::string& ctl, const std::string& real) {
  return "#!/bin/sh\n"
         "ctl=" +
         shellQuoted(ctl) + "\nreal=" + shellQuoted(real) +
         "\n"
         "if [ \"$1\" = -T ]; then exec \"$real\" \"$@\"; fi\n"
         "n=$(( $(cat \"$ctl/runs\") + 1 ))\n"
         "echo \"$n\" > \"$ctl/runs\"\n"
         "at=$(cat \"$ctl/at\"); when=$(cat \"$ctl/when\")\n"
         "if [ \"$n\" = \"$at\" ] && [ \"$when\" = before ]; then\n"
         "  sh \"$ctl/action.sh\" \"$PPID\" || exit 1\n"
         "fi\n"
         "\"$real\" \"$@\"\n"
         "rc=$?\n"
         "if [ \"$n\" = \"$at\" ] && [ \"$when\" = after ]; then sh \"$ctl/action.sh\" \"$PPID\"; "
         "fi\n"
         "exit $rc\n";
}

class MatrixTest : public StoreParamTest {
 protected:
  void SetUp() override {
    StoreParamTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ctl_ = dir_.file("ctl");
    wrappers_ = dir_.file("helpers");
    std::filesystem::create_directories(ctl_);
    std::filesystem::create_directories(wrappers_);
    for (const char* tool : {"nodeforge", "tagforge"}) {
      const std::string p = wrappers_ + "/" + tool;
      dir_.write(std::string("helpers/") + tool,
                 wrapperScript(ctl_, helpersDir() + "/" + std::string(tool)));
      ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
    }
    armHelperMoment({});
  }

  // Writes the action the wrappers run and resets their count; the action runs at m when m is a
  // helper moment, else never.
  void armHelperMoment(const Moment& m, const std::string& action = "exit 0\n") const {
    const bool helperMoment = m.at == Moment::At::kBeforeHelper || m.at == Moment::At::kAfterHelper;
    std::ofstream(actionScript(), std::ios::trunc) << action;
    std::ofstream(ctl_ + "/runs", std::ios::trunc) << "0\n";
    std::ofstream(ctl_ + "/at", std::ios::trunc) << (helperMoment ? m.n : 0) << "\n";
    std::ofstream(ctl_ + "/when", std::ios::trunc)
        << (m.at == Moment::At::kAfterHelper ? "after" : "before") << "\n";
  }
  std::string actionScript() const { return ctl_ + "/action.sh"; }

  // The helper runs of the last run, trace lines left out, as the stand-ins recorded them.
  std::vector<std::string> helperRuns() const {
    std::vector<std::string> runs;
    for (const std::string& line : helperLines()) {
      if (!contains(line, " \"-T\" ")) runs.push_back(line);
    }
    return runs;
  }

  // Every moment of an undisturbed run that made `requests` and `helperRuns`: before each
  // request, and before and after each helper run.
  std::vector<Moment> momentsOf(const std::vector<SeenRequest>& requests,
                                const std::vector<std::string>& helperRunLines) const {
    std::vector<Moment> moments;
    const std::string bucketPath = store().bucketPath(bucket_);
    for (size_t i = 0; i < requests.size(); ++i) {
      std::string target = requests[i].target;
      if (target.starts_with(bucketPath)) target = target.substr(bucketPath.size());
      moments.push_back(
          {Moment::At::kRequest, static_cast<int>(i + 1), requests[i].method + " " + target});
    }
    for (size_t i = 0; i < helperRunLines.size(); ++i) {
      for (Moment::At at : {Moment::At::kBeforeHelper, Moment::At::kAfterHelper}) {
        moments.push_back({at, static_cast<int>(i + 1), helperForm(helperRunLines[i])});
      }
    }
    return moments;
  }

  // A fault proxy in front of the store that runs `action` before the request of moment m goes
  // upstream (when m is a request moment; else it only records). Null when it cannot start, with
  // the reason added to problems.
  std::unique_ptr<FaultProxy> startProxy(const Moment& m, std::function<void()> action,
                                         std::vector<std::string>* problems) const {
    auto proxy = std::make_unique<FaultProxy>(store().endpoint());
    if (!proxy->error().empty()) {
      problems->push_back("the fault proxy did not start: " + proxy->error());
      return nullptr;
    }
    if (m.at == Moment::At::kRequest) {
      FaultRule rule;  // any method: the nth request of all
      rule.nth = m.n;
      rule.fault.beforeForward = std::move(action);
      proxy->addRule(rule);
    }
    return proxy;
  }

  // The object as it stands, read as properties and body. A request that a killed run had
  // already sent (the proxy forwards it after the kill) may still reach the store while the two
  // are read: the reads are made again until the properties before and after the body agree.
  ObjectNow objectNow(const std::string& key) const {
    for (int tries = 0;; ++tries) {
      ObjectNow o;
      std::optional<JsonValue> p = props(key);
      if (!p) return o;
      o.exists = true;
      o.props = *p;
      o.etag = p->str("etag");
      o.meta = metadataOf(*p);
      RunOutput got = storeClient({store().client, "get", bucket_, key, "-"});
      o.body = got.out;
      std::optional<JsonValue> again = props(key);
      const bool settled = got.status == 0 && again && again->str("etag") == o.etag;
      if (settled) return o;
      if (tries >= 20) {
        ADD_FAILURE() << "object " << key << " keeps changing: " << got.describe();
        return o;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The names of the bucket's objects, through the independent client.
  std::vector<std::string> objectNames() const {
    std::vector<std::string> names;
    auto j = JsonValue::parse(storeClientOk({store().client, "ls", bucket_}));
    if (!j) return names;
    for (const auto& item : j->items()) names.push_back(item.str(store().nameField));
    return names;
  }

  void emptyBucket() const {
    for (const std::string& name : objectNames())
      storeClientOk({store().client, "rm", bucket_, name});
  }

  // Stamps the entry at path with an object's ETag and stamp time through the stand-in, as the
  // download or upload that left the cache file in step with the object did.
  static void stamp(const std::string& path, const std::string& etag, const std::string& time) {
    namespace fs = std::filesystem;
    RunOutput r =
        runProgram(helpersDir() + "/nodeforge",
                   {"-G", "-m", time, "-E", etag, "-P", fs::path(path).parent_path().string(), "-K",
                    fs::path(path).filename().string()});
    ASSERT_EQ(r.status, 0) << r.describe();
  }

  std::string ctl_;       // the wrappers' counter, moment and action
  std::string wrappers_;  // the wrapper helpers (BLOBFERRY_HELPER_DIR of every run)
};

}  // namespace bf::itest
