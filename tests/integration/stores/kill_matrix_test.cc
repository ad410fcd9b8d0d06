// The kill matrix: each download and write operation, stopped at every point where it waits on
// something outside itself: just before each of its store requests goes upstream (from the fault
// proxy, which then forwards the request the dead process had sent) and during each of its helper
// runs (the wrapper helper stops the program, its parent, just before or just after it calls the
// stand-in; "before" runs no stand-in). The undisturbed run of the operation counts the moments.
//
// The request runs single-shot or as a request line to a request server of its own, and is
// stopped in one of three ways: SIGKILL (at every moment), SIGTERM, and, for the server, "quit"
// written to its request stream while the request is held at the moment (the proxy or the
// wrapper keeps it waiting until the server has ended, then lets it go on). The last two run at
// the moments that matter most: in the middle of the data transfer, just before the request
// that makes the new version visible, and during the stamp helper. After "quit" the server ends
// with status 0 and never answers the abandoned request. Some rows let the held request (after
// quit) or the stamp helper (after quit or SIGKILL) go on only after the second run has ended,
// as a request in flight or a helper process of a program that has died may: what the dead run
// does late must not undo the second run's result.
//
// After every stop:
// - a stamp that changed on the cache path names the object's current ETag on a file that holds
//   that object's bytes (for a ranged download, the bytes of the range), or is empty (names no
//   version);
// - every object is one version whole (the previous one, or the new one), and the previous good
//   object is still there whole unless a whole new version took its place (a delete may remove
//   it);
// - nothing was written through the link in the cache directory.
// Then the same request runs again, undisturbed (a new server in server mode), and must end with
// status 0 and the right result (exact bytes, the stamp naming them). What that second run leaves
// behind of the dead one is counted: temporary files of -rename downloads, open multipart uploads
// and metadata objects whose object is gone. A download's temporary file left after the second
// run breaks a rule in every row (the second run removes or takes over what a dead download
// left), and so does an old stamp left over changed bytes by an in-place download (it takes the
// stamp back before it writes); so does an open multipart upload left on S3 (every multipart
// upload or copy aborts the open uploads of its key as it starts), except in the rows whose held
// request goes on after the second run; the other leftovers are judged only by the rows that ask
// for it.
// Each operation prints one summary line per store, mode and way of stopping.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/stores/matrix_fixture.h"
#include "tests/integration/stores/store_ops_fixture.h"
#include "tests/integration/support/fault_proxy.h"
#include "tests/integration/support/itest.h"
#include "tests/integration/support/json_value.h"
#include "tests/integration/support/server_process.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {
namespace {

namespace fs = std::filesystem;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;
// The download's object: four parts of 64 KiB and a short one, so that a whole download makes
// several part requests; the range is the second part.
constexpr size_t kDownloadSize = 4 * 64 * kKiB + 1000;
constexpr size_t kRangeOffset = 64 * kKiB;
constexpr size_t kRangeLength = 64 * kKiB;
constexpr size_t kSmallSize = 3000;
constexpr time_t kEntryTime = 1600000000;
// An attribute large enough that the attribute buffer goes to a metadata object of its own.
const std::string kLargeAttribute(2000, 'b');
constexpr char kCanaryBytes[] = "the bytes of the file the link names";

enum class Op {
  kDownload,
  kDownloadRename,
  kDownloadRange,
  kDownloadRangeRename,
  kUpload,          // a small file, one PutObject / Put Blob
  kUploadParts,     // a file of 2-3 parts (S3 multipart upload, Azure blocks)
  kMetadataUpdate,  // upload -E of an unchanged file whose mode changed
  kRename,
  kUploadAttrs,
  kReplace,  // S3 only
  kDelete,
};

struct OpSpec {
  Op op;
  const char* name;  // in the summary line and the violation messages
};

const OpSpec kOps[] = {
    {Op::kDownload, "download"},
    {Op::kDownloadRename, "download -rename"},
    {Op::kDownloadRange, "download range"},
    {Op::kDownloadRangeRename, "download range -rename"},
    {Op::kUpload, "upload"},
    {Op::kUploadParts, "upload multipart"},
    {Op::kMetadataUpdate, "upload metadata-only update"},
    {Op::kRename, "rename"},
    {Op::kUploadAttrs, "upload-attrs"},
    {Op::kReplace, "replace"},
    {Op::kDelete, "delete"},
};

bool isDownload(Op op) {
  return op == Op::kDownload || op == Op::kDownloadRename || op == Op::kDownloadRange ||
         op == Op::kDownloadRangeRename;
}
bool isRanged(Op op) { return op == Op::kDownloadRange || op == Op::kDownloadRangeRename; }
bool withRename(Op op) { return op == Op::kDownloadRename || op == Op::kDownloadRangeRename; }

// How the request runs: one process for it, or a request line to a request server.
enum class Mode { kSingleShot, kServer };
// How it is stopped at the moment: a signal to the process, or "quit" written to the server
// while the request is held there.
enum class Stop { kSigkill, kSigterm, kQuit };

const char* modeName(Mode m) { return m == Mode::kServer ? "server" : "single-shot"; }
const char* stopName(Stop s) {
  switch (s) {
    case Stop::kSigkill:
      return "SIGKILL";
    case Stop::kSigterm:
      return "SIGTERM";
    case Stop::kQuit:
      return "quit";
  }
  return "";
}
int signalOf(Stop s) { return s == Stop::kSigterm ? SIGTERM : SIGKILL; }

// Which moments of the undisturbed run a row stops at: every one, the representative ones (see
// representativeMoments), or only the request moments or only the helper moment among those.
enum class Points { kEvery, kRepresentative, kRepresentativeRequests, kStampHelper };

// One row of a mode's matrix: a way of stopping at some of the moments.
struct Row {
  Stop stop;
  Points points;
  // Whatever the dead run leaves behind (and the second run does not clear away) breaks a rule.
  bool failOnLeftovers = false;
  // The request held at the moment (after the signal, or the one quit abandoned) goes on only
  // after the second run has ended, as a helper run or a request in flight of a program that
  // has gone may; for a download the object changes before the second run, so that a late
  // stamp of the dead run shows.
  bool releaseAfterRerun = false;
};

std::string rowName(Mode mode, const Row& row) {
  std::string name = std::string(modeName(mode)) + ", " + stopName(row.stop);
  if (row.releaseAfterRerun) {
    name += row.points == Points::kStampHelper ? ", stamp helper ends after the next request"
                                               : ", request held past the next request";
  }
  return name;
}

const std::vector<Row>& rowsOf(Mode mode) {
  static const std::vector<Row> kSingleShot = {
      {Stop::kSigkill, Points::kEvery},
      {Stop::kSigterm, Points::kRepresentative},
      {.stop = Stop::kSigkill, .points = Points::kStampHelper, .releaseAfterRerun = true},
  };
  static const std::vector<Row> kServer = {
      {Stop::kSigkill, Points::kEvery},
      {Stop::kSigterm, Points::kRepresentative},
      {Stop::kQuit, Points::kRepresentative},
      {.stop = Stop::kQuit, .points = Points::kRepresentativeRequests, .releaseAfterRerun = true},
      {.stop = Stop::kQuit, .points = Points::kStampHelper, .releaseAfterRerun = true},
      {.stop = Stop::kSigkill, .points = Points::kStampHelper, .releaseAfterRerun = true},
  };
  return mode == Mode::kServer ? kServer : kSingleShot;
}

// A request moment's request, as momentsOf() names it ("PUT /f?comp=blocklist"), concerns the
// object itself rather than its metadata object or a listing.
bool onObject(const std::string& what) {
  const size_t sp = what.find(' ');
  return sp != std::string::npos && what.compare(sp + 1, 1, "/") == 0 &&
         what.compare(sp + 1, 6, "/.zel/") != 0;
}
// It carries or fetches the object's data: a GET, or a PUT of a body, a part or a block.
bool movesData(const std::string& what) {
  return onObject(what) && (what.starts_with("GET ") || what.starts_with("PUT ")) &&
         !contains(what, "comp=blocklist") && !contains(what, "comp=metadata");
}
// It makes a new version visible, or removes the object: a whole PutObject or copy, the end of a
// multipart upload, an Azure block list or metadata write, a delete.
bool commits(const std::string& what) {
  if (!onObject(what)) return false;
  if (what.starts_with("POST ")) return contains(what, "uploadId=");
  if (what.starts_with("PUT ")) {
    return what.find('?') == std::string::npos || contains(what, "comp=blocklist") ||
           contains(what, "comp=metadata");
  }
  return what.starts_with("DELETE ");
}

// The moments that matter most, of all the moments of an undisturbed run: the middle one of the
// requests that move data, just before the first request that commits, and during the stamp
// helper (before it runs the stand-in). Each at most once.
std::vector<Moment> representativeMoments(const std::vector<Moment>& all) {
  std::vector<Moment> data, picked;
  const Moment* commit = nullptr;
  const Moment* stampRun = nullptr;
  for (const Moment& m : all) {
    if (m.at == Moment::At::kRequest && movesData(m.what)) data.push_back(m);
    if (m.at == Moment::At::kRequest && commit == nullptr && commits(m.what)) commit = &m;
    if (m.at == Moment::At::kBeforeHelper && stampRun == nullptr && m.what == "nodeforge -G") {
      stampRun = &m;
    }
  }
  auto add = [&picked](const Moment& m) {
    for (const Moment& have : picked) {
      if (have.at == m.at && have.n == m.n) return;
    }
    picked.push_back(m);
  };
  if (!data.empty()) add(data[data.size() / 2]);
  if (commit != nullptr) add(*commit);
  if (stampRun != nullptr) add(*stampRun);
  return picked;
}

// The values of an object's metadata that tell its versions apart (S3 form), beside its body.
const char* const kIdentity[] = {"zel-uid", "zel-gid", "zel-mode", "zel-mtime"};

// One version of an object: its body and identifying metadata.
struct Version {
  std::string body;
  std::map<std::string, std::optional<std::string>> fields;  // kIdentity
};

// The children of this process that run blobferry, by /proc: the parent and command name of
// each process. Only an unwaited child can be among them, so its pid names it until we reap it.
std::vector<pid_t> blobferryChildren() {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    // After ") ": the state, then the parent's pid.
    long ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == self && comm == "blobferry" && state != 'Z') found.push_back(pid_t(pid));
  }
  ::closedir(d);
  return found;
}

// Whether the process is gone or a zombie (dead, not yet waited for).
bool dead(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t close = stat.rfind(')');
  char state = 0;
  return close == std::string::npos ||
         (std::sscanf(stat.c_str() + close + 1, " %c", &state) == 1 && state == 'Z');
}

// Sends sig to the one blobferry child of this process and waits (at most 20 s: on a loaded
// machine the end of a sanitizer build's process can take seconds) until it is dead; "" when
// done, else why not. Anything but exactly one such child is left alone.
std::string killBlobferryChild(int sig) {
  const std::vector<pid_t> children = blobferryChildren();
  if (children.size() != 1) {
    return "expected one blobferry child of the test, found " + std::to_string(children.size());
  }
  if (::kill(children[0], sig) != 0) return "kill failed";
  for (int i = 0; i < 10000 && !dead(children[0]); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return dead(children[0]) ? "" : "the killed process did not die";
}

// A request held at a proxy moment: the proxy's callback waits (at most 30 s) until the test
// releases it. Shared by the callback and the test thread.
struct ProxyHold {
  std::atomic<bool> held{false}, released{false};
  void wait() {
    held = true;
    for (int i = 0; i < 3000 && !released; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

// A request line's word: a percent sign is written as an escape, because the server decodes the
// whole line first. Words that the line syntax would split or take apart are refused (empty).
std::string lineWord(const std::string& w) {
  std::string out;
  for (char c : w) {
    if (c == ' ' || c == '!' || c == '\'' || static_cast<unsigned char>(c) < 0x20) return "";
    out += c == '%' ? std::string("%25") : std::string(1, c);
  }
  return out;
}

class KillMatrix : public MatrixTest {
 protected:
  std::string tag() const override { return "kill"; }

  // ---- the operation's keys, paths and options ----

  // The key the request names with -o, and the key that holds the outcome.
  static std::string sourceKey(Op op) {
    switch (op) {
      case Op::kReplace:
        return "a/x";
      case Op::kRename:
        return "src";
      default:
        return "f";
    }
  }
  static std::string resultKey(Op op) {
    switch (op) {
      case Op::kReplace:
        return "b/x";
      case Op::kRename:
        return "dst";
      default:
        return "f";
    }
  }
  // The cache path given with -p, and the one that holds the file (a rename's new path).
  static std::string requestRel(Op op) { return sourceKey(op); }
  static std::string subjectRel(Op op) { return op == Op::kRename ? "dst" : requestRel(op); }
  static const char* operationWord(Op op) {
    if (isDownload(op)) return "download";
    switch (op) {
      case Op::kUploadAttrs:
        return "upload-attrs";
      case Op::kReplace:
        return "replace";
      case Op::kRename:
        return "rename";
      case Op::kDelete:
        return "delete";
      default:
        return "upload";
    }
  }
  size_t fileSize(Op op) const {
    if (isDownload(op)) return kDownloadSize;
    if (op != Op::kUploadParts) return kSmallSize;
    // radosgw accepts parts of 5 MiB and more but the last; Azurite takes blocks of any size.
    return store().az ? 2 * kMiB + 512 * kKiB : 11 * kMiB;
  }
  // Full uploads send the file's own bytes, so the new version has the file's body and metadata.
  static bool sendsFileBody(Op op) { return op == Op::kUpload || op == Op::kUploadParts; }
  // The operations that stamp the cache file when they succeed.
  static bool stamps(Op op) { return op != Op::kReplace && op != Op::kDelete; }

  std::vector<std::string> requestOptions(Op op, const std::string& previousEtag) const {
    std::vector<std::string> o;
    switch (op) {
      case Op::kDownload:
      case Op::kDownloadRename:
      case Op::kDownloadRange:
      case Op::kDownloadRangeRename:
        o = {"-setetag", "-blocksize-kib", "64"};
        if (isRanged(op)) {
          o.insert(o.end(),
                   {"-offset", std::to_string(kRangeOffset), "-length",
                    std::to_string(kRangeLength), "-file-size", std::to_string(kDownloadSize)});
        }
        if (withRename(op)) o.push_back("-rename");
        break;
      case Op::kUpload:
      case Op::kUploadAttrs:
        o = {"-tagforge", "-setetag"};
        break;
      case Op::kUploadParts:
        o = {"-tagforge", "-setetag", "-blocksize-kib", store().az ? "1024" : "5120"};
        break;
      case Op::kMetadataUpdate:
        o = {"-tagforge", "-E", unquoted(previousEtag), "-setetag"};
        break;
      case Op::kRename:
        o = {"-to", resultKey(op), "-setetag"};
        break;
      case Op::kReplace:
        o = {"-to", resultKey(op), "-file-size", std::to_string(fileSize(op)), "-setetag"};
        break;
      case Op::kDelete:
        break;
    }
    o.insert(o.end(), {"-vm", "1"});  // error lines on standard error, no trace-line runs
    return o;
  }

  // ---- versions ----

  Version versionOf(const ObjectNow& o) const {
    Version v;
    v.body = o.body;
    for (const char* name : kIdentity) v.fields[name] = metaValue(o.props, name);
    return v;
  }
  // The version an upload of the entry at path makes now.
  static Version entryVersion(const std::string& path) {
    Version v;
    struct stat st = lstatOf(path);
    v.body = readFile(path);
    v.fields["zel-uid"] = std::to_string(st.st_uid);
    v.fields["zel-gid"] = std::to_string(st.st_gid);
    v.fields["zel-mode"] = std::to_string(st.st_mode);
    v.fields["zel-mtime"] = utcText(st.st_mtime);
    return v;
  }
  bool is(const ObjectNow& o, const Version& v) const {
    if (!o.exists || o.body != v.body) return false;
    for (const char* name : kIdentity) {
      if (metaValue(o.props, name) != v.fields.at(name)) return false;
    }
    return true;
  }
  static std::string shortBody(const std::string& b) {
    if (b.size() <= 40) return "\"" + b + "\"";
    return std::to_string(b.size()) + " bytes";
  }
  std::string describe(const ObjectNow& o) const {
    if (!o.exists) return "absent";
    std::string s = shortBody(o.body);
    for (const char* name : kIdentity) {
      const std::optional<std::string> v = metaValue(o.props, name);
      s += std::string(", ") + name + " " + (v ? *v : "absent");
    }
    return s;
  }

  // ---- one case ----

  // The files and objects of a case as they were before the request.
  struct CaseState {
    std::string root, cacheDir, requestPath, subject, link, canary;
    std::string fileBefore;   // the cache file's bytes (downloads)
    std::string stampBefore;  // the ETag stamped on the cache file ("" for none)
    std::string previousEtag;
    std::optional<Version> previous;  // the previous good object (write operations)
    Version fresh;                    // the whole new version at resultKey (write operations)
  };

  // Makes an entry as the caching feature has it: owner, mode, time and (for the write
  // operations) an attribute large enough for a metadata object.
  void identify(const std::string& path, bool largeAttribute) const {
    if (largeAttribute) {
      ASSERT_EQ(
          ::lsetxattr(path.c_str(), "user.big", kLargeAttribute.data(), kLargeAttribute.size(), 0),
          0)
          << path;
    }
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), 1001, 1002), 0) << path;
    struct timespec ts[2] = {{kEntryTime, 0}, {kEntryTime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  // Lays out the cache files and puts the objects that are there before the request: for a
  // download, an object newer than the stamped cache file; for the write operations, the object
  // an earlier upload of the file made (by the program itself, undisturbed), then the change in
  // the cache that the request is about.
  CaseState layOut(Op op) {
    CaseState s;
    emptyBucket();
    s.root = dir_.file("case");
    std::error_code ec;
    fs::remove_all(s.root, ec);
    s.cacheDir = s.root + "/cache";
    s.requestPath = s.cacheDir + "/" + requestRel(op);
    s.subject = s.cacheDir + "/" + subjectRel(op);
    s.canary = s.root + "/canary";
    s.link = s.cacheDir + "/canary-link";
    auto rel = [this](const std::string& path) { return fs::relative(path, dir_.path()).string(); };
    dir_.write(rel(s.canary), kCanaryBytes);
    dir_.write(rel(s.requestPath), patternBytes(fileSize(op), 1));
    EXPECT_EQ(::symlink("../canary", s.link.c_str()), 0);
    identify(s.requestPath, !isDownload(op));
    if (HasFatalFailure()) return s;

    if (isDownload(op)) {
      const Stamped old = putStamped(sourceKey(op), patternBytes(fileSize(op), 1));
      stamp(s.requestPath, old.etag, old.stamp);
      put(sourceKey(op), patternBytes(fileSize(op), 2));
      s.fileBefore = readFile(s.requestPath);
      s.stampBefore = stampedEtag(s.subject);
      return s;
    }

    RunOutput r = run("upload", sourceKey(op), s.requestPath, {"-tagforge", "-setetag"});
    EXPECT_EQ(r.status, 0) << "the earlier upload: " << r.describe();
    const ObjectNow previous = objectNow(sourceKey(op));
    s.previous = versionOf(previous);
    s.previousEtag = previous.etag;
    switch (op) {
      case Op::kUpload:
      case Op::kUploadParts:
        // The file changed since: new bytes, same inode.
        dir_.write(rel(s.requestPath), patternBytes(fileSize(op), 2));
        break;
      case Op::kMetadataUpdate:
      case Op::kUploadAttrs:
        EXPECT_EQ(::chmod(s.requestPath.c_str(), 0600), 0);
        break;
      case Op::kRename:
        fs::rename(s.requestPath, s.subject);
        break;
      case Op::kDelete:
        fs::remove(s.requestPath);
        break;
      default:
        break;
    }
    if (op != Op::kDelete) {
      s.stampBefore = stampedEtag(s.subject);
      s.fresh = op == Op::kRename ? *s.previous : entryVersion(s.subject);
    }
    return s;
  }

  std::vector<std::string> requestArgs(Op op, const CaseState& s) const {
    return objectArgs(operationWord(op), sourceKey(op), s.requestPath,
                      requestOptions(op, s.previousEtag));
  }

  // The action of the wrapper helpers at the moment. A signal: the program (the wrapper's parent,
  // $1) gets it only when it is blobferry and a child of this test, and the wrapper then ends
  // without the stand-in. A hold (quit, or after the signal when the row releases the request
  // after the second run): the wrapper's pid goes to CTL/held, and the run waits (at most 30 s)
  // until CTL/release exists, then goes on with the stand-in.
  std::string stopScript(const Row& row) const {
    const std::string held = shellQuoted(ctl_ + "/held");
    const std::string hold = "echo \"$PPID\" > " + held + ".new && mv " + held + ".new " + held +
                             "\n"
                             "i=0\n"
                             "while [ ! -e " +
                             shellQuoted(ctl_ + "/release") +
                             " ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done\n"
                             "exit 0\n";
    if (row.stop == Stop::kQuit) return hold;
    const std::string err = shellQuoted(ctl_ + "/kill.err");
    return "pid=$1\n"
           "stat=$(cat \"/proc/$pid/stat\" 2>/dev/null) || { echo \"no process $pid\" >> " +
           err +
           "; exit 1; }\n"
           "comm=${stat#*(}; comm=${comm%)*}\n"
           "set -- ${stat##*) }\n"
           "if [ \"$comm\" != blobferry ] || [ \"$2\" != " +
           std::to_string(::getpid()) +
           " ]; then\n"
           "  echo \"process $pid ($comm, parent $2) is not the test's blobferry\" >> " +
           err +
           "\n"
           "  exit 1\n"
           "fi\n"
           "kill -" +
           (row.stop == Stop::kSigterm ? std::string("TERM") : std::string("KILL")) +
           " \"$pid\"\n" + (row.releaseAfterRerun ? hold : std::string("exit 1\n"));
  }

  // The environment of a request server: the runs' own, with the wrapper helpers.
  ServerOptions serverOptions() const {
    ServerOptions o{.env = opts().env, .unsetEnv = opts().unsetEnv};
    for (auto& [name, value] : o.env) {
      if (name == "BLOBFERRY_HELPER_DIR") value = wrappers_;
    }
    o.errPath = dir_.file("server.err");
    return o;
  }
  // The request as a request line; empty (with a failure recorded) when a word cannot be written
  // as one.
  std::string requestLineOf(const std::string& id, const std::vector<std::string>& args) const {
    std::vector<std::string> words;
    for (const std::string& a : args) {
      words.push_back(lineWord(a));
      if (words.back().empty()) {
        ADD_FAILURE() << "the word " << a << " cannot go into a request line as it is";
        return "";
      }
    }
    return requestLine(id, words) + "\n";
  }
  // The status of id's answer line, or nullopt when line is none.
  static std::optional<int> answerStatus(const std::string& line, const std::string& id) {
    if (!line.starts_with(id + ":")) return std::nullopt;
    return std::atoi(line.c_str() + id.size() + 1);
  }
  std::string serverErrTail() const {
    const std::string path = dir_.file("server.err");
    if (!fs::exists(path)) return "";
    const std::string all = readFile(path);
    return all.size() > 1500 ? all.substr(all.size() - 1500) : all;
  }

  // One undisturbed run of the request, in the mode; its status ("" describes a failure to run).
  struct Plain {
    int status = -1;
    std::string text;
  };
  Plain runPlain(Mode mode, const std::vector<std::string>& args, const std::string& id) const {
    if (mode == Mode::kSingleShot) {
      RunOutput r = run(args, wrappers_);
      return {r.status, r.describe()};
    }
    std::remove(helperLog().c_str());
    Server server(serverOptions());
    server.send(requestLineOf(id, args));
    const std::string line = server.readAnswer(120000);
    server.closeInput();
    const int exit = server.waitExit(30000);
    Plain p;
    p.status = answerStatus(line, id).value_or(-1);
    p.text =
        "answer " + line + ", server exit " + std::to_string(exit) + "; stderr " + serverErrTail();
    return p;
  }

  struct Outcome {
    int status = -1;  // single-shot: the exit status; server: the answer's, else the server's exit
    bool stopped = false;               // the stop took at the moment (the process died of the
                                        // signal, or the server ended after "quit")
    std::vector<std::string> problems;  // broken rules and a second run that failed
    std::vector<SeenRequest> requests;  // of the first run, as the proxy saw them
    std::vector<std::string> helperRuns;
    int tempFiles = 0, openUploads = 0, metadataObjects = 0;
    bool staleStamp = false;  // the dead run left the old stamp on bytes it does not name
    int leftovers() const { return tempFiles + openUploads + metadataObjects; }
  };

  // Whether the request is held at the moment (quit rows): by the proxy, or by a wrapper helper.
  bool held(const ProxyHold& hold) const { return hold.held || fs::exists(ctl_ + "/held"); }
  // Lets a held request go on, and waits (at most 30 s) until a held wrapper helper has ended,
  // so that what it does after the server is gone is done before the case is judged.
  void release(ProxyHold* hold, Outcome* out) const {
    hold->released = true;
    std::ofstream(ctl_ + "/release") << "go\n";
    const std::string heldFile = ctl_ + "/held";
    if (!fs::exists(heldFile)) return;
    const pid_t wrapper = static_cast<pid_t>(std::atol(readFile(heldFile).c_str()));
    for (int i = 0; wrapper > 0 && i < 3000 && !dead(wrapper); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (wrapper <= 0 || !dead(wrapper)) {
      out->problems.push_back("the held helper run did not end after its release");
    }
  }

  // The first run, single-shot: the signal comes from the proxy or the wrapper.
  void firstSingleShot(const std::vector<std::string>& args, const Moment& m, Stop stop,
                       Outcome* out) const {
    RunOutput r = run(args, wrappers_);
    out->status = r.status;
    out->stopped = m.at != Moment::At::kNever && r.signal == signalOf(stop);
    if (r.timedOut) out->problems.push_back("the request did not end: " + r.describe());
    if (m.at == Moment::At::kNever && r.status != 0) {
      out->problems.push_back("the undisturbed run ended with " + r.describe());
    }
  }

  // The first run, as the request line of a server of its own. A signal comes from the proxy or
  // the wrapper and ends the answer stream; for "quit" the test waits until the request is held,
  // writes "quit", and sees the server end with status 0 and no answer for the request.
  void firstInServer(const std::vector<std::string>& args, const Moment& m, Stop stop,
                     const ProxyHold& hold, Outcome* out) const {
    std::remove(helperLog().c_str());
    Server server(serverOptions());
    server.send(requestLineOf("r1", args));
    std::string line;
    if (stop == Stop::kQuit && m.at != Moment::At::kNever) {
      line = "<timeout>";
      for (int i = 0; i < 3000 && line == "<timeout>" && !held(hold); ++i) {
        line = server.readAnswer(10);
      }
      if (held(hold)) {
        server.send("quit\n");
        const int exit = server.waitExit(10000);
        const std::string rest = server.readToEnd(5000);
        out->status = exit;
        out->stopped = exit == 0;
        if (exit != 0) {
          out->problems.push_back("after quit the server ended with " + std::to_string(exit) +
                                  "; stderr " + serverErrTail());
        }
        if (hasAnswerFor(rest, "r1")) {
          out->problems.push_back("the request abandoned by quit was answered: " + rest);
        }
        return;
      }
    } else {
      line = server.readAnswer(120000);
    }
    if (line == "<eof>") {
      // The server ended without an answer: it must have died of the signal.
      const int exit = server.waitExit(10000);
      out->status = exit;
      out->stopped = m.at != Moment::At::kNever && exit == 128 + signalOf(stop);
      if (!out->stopped) {
        out->problems.push_back("the server ended with " + std::to_string(exit) +
                                " without an answer; stderr " + serverErrTail());
      }
      return;
    }
    const std::optional<int> status = answerStatus(line, "r1");
    if (!status) {
      out->problems.push_back("the request did not end: answer stream " + line + "; stderr " +
                              serverErrTail());
      return;  // the server's destructor kills it
    }
    out->status = *status;
    server.closeInput();
    const int exit = server.waitExit(30000);
    if (exit != 0) {
      out->problems.push_back("at the end of its request stream the server ended with " +
                              std::to_string(exit));
    }
    if (m.at == Moment::At::kNever && *status != 0) {
      out->problems.push_back("the undisturbed run was answered " + line + "; stderr " +
                              serverErrTail());
    }
  }

  // Runs one case: the request stopped at the moment m as the row says (undisturbed when m is
  // kNever), the outcome judged, the request run again and its result judged, what is left
  // counted.
  Outcome runCase(Op op, const Moment& m, Mode mode, const Row& row) {
    Outcome out;
    CaseState s = layOut(op);
    if (HasFatalFailure()) return out;
    std::error_code ec;
    for (const char* f : {"/kill.err", "/held", "/release"}) fs::remove(ctl_ + f, ec);
    armHelperMoment(m, stopScript(row));

    auto hold = std::make_shared<ProxyHold>();
    std::function<void()> action;
    if (row.stop == Stop::kQuit) {
      action = [hold] { hold->wait(); };
    } else {
      action = [hold, late = row.releaseAfterRerun, err = ctl_ + "/kill.err",
                sig = signalOf(row.stop)] {
        const std::string why = killBlobferryChild(sig);
        if (!why.empty()) std::ofstream(err, std::ios::app) << why << "\n";
        if (late) hold->wait();
      };
    }
    auto proxy = startProxy(m, std::move(action), &out.problems);
    if (!proxy) return out;
    throughProxy(proxy.get());
    const std::vector<std::string> args = requestArgs(op, s);
    if (mode == Mode::kSingleShot) {
      firstSingleShot(args, m, row.stop, &out);
    } else {
      firstInServer(args, m, row.stop, *hold, &out);
    }
    throughProxy(nullptr);
    const bool late = row.releaseAfterRerun && out.stopped;
    if (!late) {
      release(hold.get(), &out);
      out.requests = proxy->seen();
      proxy.reset();
    }
    out.helperRuns = helperRuns();
    const std::string killErr = fs::exists(ctl_ + "/kill.err") ? readFile(ctl_ + "/kill.err") : "";
    if (!killErr.empty()) out.problems.push_back("the kill could not be made: " + killErr);

    if (out.stopped) judgeStopped(op, s, &out);
    checkLink(s, "the stopped run", &out);

    // The same request again, undisturbed, in a new process or server (for the undisturbed
    // case: its result judged).
    if (m.at != Moment::At::kNever) {
      armHelperMoment({});
      if (late && isDownload(op)) put(sourceKey(op), patternBytes(fileSize(op), 3));
      if (sendsFileBody(op) || op == Op::kMetadataUpdate || op == Op::kUploadAttrs ||
          op == Op::kReplace) {
        s.fresh = entryVersion(s.subject);
      }
      // The Azure delete of a blob that is already gone fails with 136 (not found), as it always
      // has; it still removes what the dead run left.
      const bool blobGone = op == Op::kDelete && store().az && !objectNow(resultKey(op)).exists;
      const Plain again = runPlain(mode, requestArgs(op, s), "r2");
      if (again.status != 0 && !(blobGone && again.status == 136)) {
        out.problems.push_back("the second run ended with " + std::to_string(again.status) + ": " +
                               again.text);
      }
      checkLink(s, "the second run", &out);
    }
    if (late) {
      release(hold.get(), &out);
      out.requests = proxy->seen();
      proxy.reset();
      checkLink(s, "the held run let go on", &out);
    }
    judgeResult(op, s, &out);
    countLeftovers(s, &out);
    // A download's second run removes (or takes over) the temporary files the dead one left,
    // and an in-place download takes the old stamp back before it writes.
    if (isDownload(op) && out.tempFiles > 0) {
      out.problems.push_back("the second run left " + std::to_string(out.tempFiles) +
                             " temporary files of the dead download");
    }
    if ((op == Op::kDownload || op == Op::kDownloadRange) && out.staleStamp) {
      out.problems.push_back("the dead run left the old stamp on bytes it does not name");
    }
    // The second run of an upload or copy to the key aborts what the dead one left open; only a
    // request of the dead one that is held past the second run can still open one.
    if (!store().az && !row.releaseAfterRerun && out.openUploads > 0) {
      out.problems.push_back("the second run left " + std::to_string(out.openUploads) +
                             " open multipart uploads of the dead one");
    }
    if (row.failOnLeftovers && out.leftovers() > 0) {
      out.problems.push_back("the dead run left " + std::to_string(out.tempFiles) +
                             " temp files, " + std::to_string(out.openUploads) + " open uploads, " +
                             std::to_string(out.metadataObjects) + " metadata objects");
    }
    fs::remove_all(s.root, ec);
    return out;
  }

  // The rules after a stop.
  void judgeStopped(Op op, const CaseState& s, Outcome* out) const {
    const ObjectNow result = objectNow(resultKey(op));
    if (!isDownload(op)) {
      const ObjectNow source = sourceKey(op) == resultKey(op) ? result : objectNow(sourceKey(op));
      const bool previousWhole = is(source, *s.previous);
      const bool freshWhole = op != Op::kDelete && is(result, s.fresh);
      if (sourceKey(op) == resultKey(op)) {
        if (result.exists && !previousWhole && !freshWhole) {
          out->problems.push_back("object " + resultKey(op) +
                                  " is neither version whole: " + describe(result));
        }
        if (!result.exists && op != Op::kDelete) {
          out->problems.push_back("the previous good object " + sourceKey(op) + " is gone");
        }
      } else {
        if (source.exists && !previousWhole) {
          out->problems.push_back("object " + sourceKey(op) +
                                  " is not the previous version whole: " + describe(source));
        }
        if (result.exists && !freshWhole) {
          out->problems.push_back("object " + resultKey(op) +
                                  " is not the new version whole: " + describe(result));
        }
        if (!previousWhole && !freshWhole) {
          out->problems.push_back("the previous good object " + sourceKey(op) +
                                  " is gone and no whole new version took its place");
        }
      }
    }
    if (op == Op::kDelete) return;

    // A stamp the dead run changed names the bytes the file holds.
    const std::string stamped = stampedEtag(s.subject);
    const std::string holds = fs::exists(s.subject) ? readFile(s.subject) : std::string();
    if (stamped == s.stampBefore) {
      if (isDownload(op) && holds != s.fileBefore) out->staleStamp = true;
    } else if (!stamped.empty()) {  // an empty stamp names no version: it claims no bytes
      if (stamped != result.etag) {
        out->problems.push_back("the stamp on the cache file names ETag " + stamped +
                                ", the object's ETag is " + result.etag);
      }
      if (!holdsObjectBytes(op, holds, result.body)) {
        out->problems.push_back("the cache file carries a new stamp but holds " + shortBody(holds) +
                                " that differ from the object's " + shortBody(result.body));
      }
    }
  }

  // Whether the cache file holds what a stamp for the object's body claims: all of it, or for a
  // ranged download the range.
  static bool holdsObjectBytes(Op op, const std::string& file, const std::string& object) {
    if (!isRanged(op)) return file == object;
    return file.size() >= kRangeOffset + kRangeLength &&
           file.substr(kRangeOffset, kRangeLength) == object.substr(kRangeOffset, kRangeLength);
  }

  // Nothing was written through the link in the cache directory.
  void checkLink(const CaseState& s, const std::string& when, Outcome* out) const {
    struct stat st {};
    if (::lstat(s.link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      out->problems.push_back(when + " replaced the link in the cache directory");
    }
    if (readFile(s.canary) != kCanaryBytes || !stampedEtag(s.canary).empty() ||
        lxattr(s.canary, "user.big")) {
      out->problems.push_back(when + " wrote through the link in the cache directory");
    }
  }

  // The result of a run that ended with status 0: exact bytes and a stamp naming them.
  void judgeResult(Op op, const CaseState& s, Outcome* out) const {
    const ObjectNow result = objectNow(resultKey(op));
    if (op == Op::kDelete) {
      if (result.exists) out->problems.push_back("object f is still there after the delete");
      return;
    }
    if (!result.exists) {
      out->problems.push_back("there is no object " + resultKey(op));
      return;
    }
    const std::string holds = readFile(s.subject);
    if (isDownload(op)) {
      std::string want = result.body;
      if (isRanged(op)) {
        want = s.fileBefore;
        want.replace(kRangeOffset, kRangeLength, result.body.substr(kRangeOffset, kRangeLength));
      }
      if (holds != want) {
        out->problems.push_back("the cache file holds " + shortBody(holds) +
                                " other than the object's bytes");
      }
    } else {
      if (!is(result, s.fresh)) {
        out->problems.push_back("object " + resultKey(op) + " is " + describe(result) +
                                ", not the file's version");
      }
      if (holds != result.body) {
        out->problems.push_back("the cache file holds other bytes than object " + resultKey(op));
      }
      if (sourceKey(op) != resultKey(op) && exists(sourceKey(op))) {
        out->problems.push_back("object " + sourceKey(op) + " is still there");
      }
    }
    const std::string stamped = stampedEtag(s.subject);
    if ((stamps(op) || stamped != s.stampBefore) && stamped != result.etag) {
      out->problems.push_back("the stamp on the cache file names ETag " + stamped +
                              ", the object's ETag is " + result.etag);
    }
  }

  // What the dead run left that the second run did not clear away.
  void countLeftovers(const CaseState& s, Outcome* out) {
    const std::string prefix = "." + fs::path(s.requestPath).filename().string() + ".";
    for (const std::string& name : entriesOf(fs::path(s.requestPath).parent_path().string())) {
      if (name.starts_with(prefix)) ++out->tempFiles;
    }
    if (!store().az) {
      auto j = JsonValue::parse(storeClientOk({"s3", "uploads", bucket_}));
      if (j) {
        for (const auto& u : j->items()) {
          if (seenUploads_.insert(u.str("uploadId")).second) ++out->openUploads;
        }
      }
    }
    const std::vector<std::string> names = objectNames();
    const std::set<std::string> all(names.begin(), names.end());
    for (const std::string& name : names) {
      if (name.starts_with(".zel/") && !all.contains(name.substr(5))) ++out->metadataObjects;
    }
  }

  // ---- the matrix ----

  // The rows of one way of stopping at the moments; returns the violations.
  std::vector<std::string> runRow(const OpSpec& spec, Mode mode, const Row& row,
                                  const std::vector<Moment>& moments, const Outcome& base) {
    // BF_KILL_MATRIX_VERBOSE=1 lists every case.
    const char* listAll = std::getenv("BF_KILL_MATRIX_VERBOSE");
    const bool verbose = listAll != nullptr && std::string(listAll) == "1";
    const std::string how = rowName(mode, row);
    const char* verb = row.stop == Stop::kQuit ? "quit" : "killed";
    int stops = 0, tempFiles = 0, openUploads = 0, metadataObjects = 0;
    std::vector<std::string> violations, notReached, stale;
    for (const Moment& m : moments) {
      Outcome res = runCase(spec.op, m, mode, row);
      if (HasFatalFailure()) return violations;
      if (res.stopped) ++stops;
      tempFiles += res.tempFiles;
      openUploads += res.openUploads;
      metadataObjects += res.metadataObjects;
      std::string line = std::string(spec.name) + " (" + how + "), " + verb + " " + momentText(m);
      if (!res.stopped) notReached.push_back(line + " (status " + std::to_string(res.status) + ")");
      if (res.staleStamp) stale.push_back(line);
      if (verbose) {
        std::printf("  %s%s: %s, leftovers %d temp, %d uploads, %d metadata%s\n", line.c_str(),
                    res.stopped ? "" : " [not reached]",
                    res.problems.empty() ? "ok" : "BROKE A RULE", res.tempFiles, res.openUploads,
                    res.metadataObjects, res.staleStamp ? ", old stamp left on changed bytes" : "");
      }
      if (res.problems.empty()) continue;
      line += ":";
      for (const std::string& p : res.problems) line += "\n      " + p;
      violations.push_back(line);
    }
    std::printf(
        "kill matrix %s %s (%s): %d %s, %d leftovers (%d temp files, %d open uploads, %d "
        "metadata objects)\n",
        store().name, spec.name, how.c_str(), stops, row.stop == Stop::kQuit ? "quits" : "kills",
        tempFiles + openUploads + metadataObjects, tempFiles, openUploads, metadataObjects);
    if (base.leftovers() > 0) {
      std::printf(
          "  the undisturbed run itself leaves %d temp files, %d open uploads, %d metadata "
          "objects (in each case's count too)\n",
          base.tempFiles, base.openUploads, base.metadataObjects);
    }
    for (const std::string& n : notReached) std::printf("  not stopped: %s\n", n.c_str());
    for (const std::string& n : stale) {
      std::printf("  old stamp left on bytes it does not name: %s\n", n.c_str());
    }
    std::fflush(stdout);
    return violations;
  }

  void runMatrix(const OpSpec& spec, Mode mode) {
    if (spec.op == Op::kReplace && store().az) GTEST_SKIP() << "Azure has no replace";
    // The undisturbed run: it must succeed with the right result, and it shows the moments.
    Outcome base = runCase(spec.op, {}, mode, {Stop::kSigkill, Points::kEvery});
    if (HasFatalFailure()) return;
    std::string baseProblems;
    for (const std::string& p : base.problems) baseProblems += "\n  " + p;
    ASSERT_TRUE(base.problems.empty())
        << spec.name << " undisturbed (" << modeName(mode) << "):" << baseProblems;
    ASSERT_FALSE(base.requests.empty());
    const std::vector<Moment> moments = momentsOf(base.requests, base.helperRuns);
    const std::vector<Moment> representative = representativeMoments(moments);
    ASSERT_FALSE(representative.empty()) << spec.name << ": no representative moment";

    std::vector<std::string> violations;
    size_t cases = 0;
    for (const Row& row : rowsOf(mode)) {
      std::vector<Moment> at;
      for (const Moment& m : row.points == Points::kEvery ? moments : representative) {
        const bool helper = m.at != Moment::At::kRequest;
        if ((row.points == Points::kRepresentativeRequests && helper) ||
            (row.points == Points::kStampHelper && !helper)) {
          continue;
        }
        at.push_back(m);
      }
      if (at.empty()) continue;  // no stamp helper (replace, delete)
      std::vector<std::string> broke = runRow(spec, mode, row, at, base);
      if (HasFatalFailure()) return;
      cases += at.size();
      for (std::string& v : broke) violations.push_back(std::move(v));
    }
    std::string all;
    for (const std::string& v : violations) all += "\n  " + v;
    EXPECT_TRUE(violations.empty())
        << violations.size() << " of " << cases << " stops of " << spec.name << " ("
        << modeName(mode) << ") broke a rule:" << all;
  }

  std::set<std::string> seenUploads_;  // upload ids counted already (the bucket keeps them)
};

// A -rename download killed mid-way and run again goes on where the dead one's record ends: the
// second run asks only for the bytes after the blocks the first one had written (fewer GETs
// than blocks, none from the first block), and ends with the object's bytes and stamp. When the
// object was replaced meanwhile (same size, other bytes), the second run fetches it whole from its
// first byte. The same after SIGTERM, which ends the program as SIGKILL does (it installs no
// handler). One request at a time, so that the kill comes after a known number of blocks.
TEST_P(KillMatrix, KilledRenameDownloadGoesOnFromItsRecord) {
  constexpr size_t kBlock = 64 * kKiB;
  constexpr size_t kSize = 8 * kBlock + 1000;
  // Before the 6th request: S3 has fetched 5 blocks (a GET each); Azure its properties and 4
  // blocks (two rounds of two, each round recorded).
  constexpr int kKillAt = 6;
  struct Case {
    const char* name;
    bool replaced;
    int sig;
  };
  const Case cases[] = {
      {"same version", false, SIGKILL},
      {"object replaced", true, SIGKILL},
      {"same version, SIGTERM", false, SIGTERM},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emptyBucket();
    const std::string cacheDir = dir_.file("resume-" + std::to_string(++n));
    std::filesystem::create_directories(cacheDir);
    const std::string path = cacheDir + "/f";
    put("f", patternBytes(kSize, 1));
    // Made while the proxy is chosen: the arguments name the endpoint.
    auto args = [&] {
      return objectArgs("download", "f", path,
                        {"-setetag", "-rename", "-blocksize-kib", "64",
                         "-internal-download-concurrency", "1", "-vm", "1"});
    };

    std::vector<std::string> problems;
    Moment m{Moment::At::kRequest, kKillAt, "GET"};
    auto proxy = startProxy(
        m,
        [err = ctl_ + "/kill.err", sig = c.sig] {
          const std::string why = killBlobferryChild(sig);
          if (!why.empty()) std::ofstream(err, std::ios::app) << why << "\n";
        },
        &problems);
    ASSERT_TRUE(proxy) << problems.front();
    throughProxy(proxy.get());
    RunOutput killed = run(args());
    throughProxy(nullptr);
    proxy.reset();
    ASSERT_EQ(killed.signal, c.sig) << killed.describe();
    ASSERT_FALSE(fs::exists(path));

    std::string want = patternBytes(kSize, 1);
    if (c.replaced) {
      want = patternBytes(kSize, 2);
      put("f", want);
    }
    auto again = startProxy({}, {}, &problems);
    ASSERT_TRUE(again);
    throughProxy(again.get());
    RunOutput r = run(args());
    throughProxy(nullptr);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(readFile(path) == want);
    EXPECT_EQ(stampedEtag(path), objectNow("f").etag);
    EXPECT_EQ(entriesOf(cacheDir), std::vector<std::string>{"f"});
    // A whole fetch takes one GET per block (9); the second run makes fewer when it goes on
    // from the record, and (S3 shows its Range header) none of them from the first block.
    int gets = 0;
    bool fromFirstBlock = false;
    for (const SeenRequest& q : again->seen()) {
      if (q.method != "GET") continue;
      ++gets;
      const size_t eq = q.range.find('=');
      if (eq != std::string::npos && std::stoll(q.range.substr(eq + 1)) < int64_t(kBlock)) {
        fromFirstBlock = true;
      }
    }
    if (c.replaced) {
      EXPECT_EQ(gets, 9) << again->describe();
    } else {
      EXPECT_LT(gets, 9) << "the second run fetched blocks the first one had written:\n"
                         << again->describe();
      EXPECT_FALSE(fromFirstBlock) << again->describe();
    }
  }
}

TEST_P(KillMatrix, Download) { runMatrix(kOps[0], Mode::kSingleShot); }
TEST_P(KillMatrix, DownloadRename) { runMatrix(kOps[1], Mode::kSingleShot); }
TEST_P(KillMatrix, DownloadRange) { runMatrix(kOps[2], Mode::kSingleShot); }
TEST_P(KillMatrix, DownloadRangeRename) { runMatrix(kOps[3], Mode::kSingleShot); }
TEST_P(KillMatrix, Upload) { runMatrix(kOps[4], Mode::kSingleShot); }
TEST_P(KillMatrix, UploadMultipart) { runMatrix(kOps[5], Mode::kSingleShot); }
TEST_P(KillMatrix, MetadataOnlyUpdate) { runMatrix(kOps[6], Mode::kSingleShot); }
TEST_P(KillMatrix, Rename) { runMatrix(kOps[7], Mode::kSingleShot); }
TEST_P(KillMatrix, UploadAttrs) { runMatrix(kOps[8], Mode::kSingleShot); }
TEST_P(KillMatrix, Replace) { runMatrix(kOps[9], Mode::kSingleShot); }
TEST_P(KillMatrix, Delete) { runMatrix(kOps[10], Mode::kSingleShot); }

TEST_P(KillMatrix, DownloadInServer) { runMatrix(kOps[0], Mode::kServer); }
TEST_P(KillMatrix, DownloadRenameInServer) { runMatrix(kOps[1], Mode::kServer); }
TEST_P(KillMatrix, DownloadRangeInServer) { runMatrix(kOps[2], Mode::kServer); }
TEST_P(KillMatrix, DownloadRangeRenameInServer) { runMatrix(kOps[3], Mode::kServer); }
TEST_P(KillMatrix, UploadInServer) { runMatrix(kOps[4], Mode::kServer); }
TEST_P(KillMatrix, UploadMultipartInServer) { runMatrix(kOps[5], Mode::kServer); }
TEST_P(KillMatrix, MetadataOnlyUpdateInServer) { runMatrix(kOps[6], Mode::kServer); }
TEST_P(KillMatrix, RenameInServer) { runMatrix(kOps[7], Mode::kServer); }
TEST_P(KillMatrix, UploadAttrsInServer) { runMatrix(kOps[8], Mode::kServer); }
TEST_P(KillMatrix, ReplaceInServer) { runMatrix(kOps[9], Mode::kServer); }
TEST_P(KillMatrix, DeleteInServer) { runMatrix(kOps[10], Mode::kServer); }

BF_INSTANTIATE_ON_BOTH_STORES(KillMatrix);

}  // namespace
}  // namespace bf::itest
