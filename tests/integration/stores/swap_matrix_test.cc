// The swap matrix: each write operation run once for every way the cache entry at its path can be
// swapped for another one (a symbolic link to a file of other bytes, a directory, another file of
// the same size or of another size, each with its own mode, owner, times and attributes) at every
// point where the program waits on something outside itself: before each of its store requests
// (held in a fault proxy) and just before or just after each of its helper runs (wrapper helpers
// that count their runs and call the stand-ins). The swap is made synchronously at the hold
// point, so every case is the same on every run.
//
// Whatever the moment:
// - status 0 leaves an object made from one entry: body, kind, mode, owner, times and attribute
//   buffer all of the original entry, or all of the one swapped in, or the previous object
//   untouched; and a stamp written by this request on the entry at the path names the object's
//   current ETag on an entry that holds exactly the object's bytes;
// - any other status leaves the previous good object in place, or a whole object of one entry;
// - nothing is written through the link that was swapped in.
// Every case is run and judged; each operation prints one summary line per store and the test
// fails with the list of the cases that broke a rule.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/stores/matrix_fixture.h"
#include "tests/integration/stores/store_ops_fixture.h"
#include "tests/integration/support/fault_proxy.h"
#include "tests/integration/support/itest.h"
#include "tests/integration/support/json_value.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {
namespace {

namespace fs = std::filesystem;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;
// Mode, owner and modification time of each entry, all different, so that every metadata value
// of an object tells which entry it was read from.
constexpr time_t kOriginalTime = 1600000000;
// The mode that the object's metadata recorded before the request: the file's mode has changed
// since it was uploaded.
constexpr mode_t kEarlierMode = S_IFREG | 0600;

// The metadata values that an object takes from the entry it was made from (S3 form).
const char* const kEntryFields[] = {"zel-uid",   "zel-gid",     "zel-mode",
                                    "zel-mtime", "zel-symlink", "zel-xattr-buf"};

enum class Op {
  kUpload,          // a small file, one PutObject / Put Blob
  kUploadParts,     // a file of 2-3 parts (S3 multipart upload, Azure blocks)
  kMetadataUpdate,  // upload -E of an unchanged file whose metadata changed
  kUploadAttrs,
  kReplace,  // S3 only
  kRename,
  kRenamePmode11,
};

struct OpSpec {
  Op op;
  const char* name;  // in the summary line and the violation messages
};

const OpSpec kOps[] = {
    {Op::kUpload, "upload"},
    {Op::kUploadParts, "upload multipart"},
    {Op::kMetadataUpdate, "upload metadata-only update"},
    {Op::kUploadAttrs, "upload-attrs"},
    {Op::kReplace, "replace"},
    {Op::kRename, "rename"},
    {Op::kRenamePmode11, "rename -pmode 11"},
};

enum class Swap { kNone, kSymlink, kDirectory, kOtherSameSize, kOtherLarger };

struct SwapSpec {
  Swap swap;
  const char* name;
  const char* label;  // of the entry swapped in, in the violation messages
};

const SwapSpec kSwaps[] = {
    {Swap::kSymlink, "file->symlink", "symlink"},
    {Swap::kDirectory, "file->directory", "directory"},
    {Swap::kOtherSameSize, "file->other file of the same size", "other file (same size)"},
    {Swap::kOtherLarger, "file->other file of another size", "other file (larger)"},
};

// One entry that an object may be made from, and what such an object holds.
struct Entry {
  std::string label;
  std::string body;  // the object's body: file bytes, link text or "directory object"
  std::map<std::string, std::optional<std::string>> fields;  // kEntryFields, S3 form
  ino_t ino = 0;
  std::string stampBefore;  // the ETag stamped on it before the run ("" for none)
};

// A whole object that the request found in place (the previous good object).
struct Previous {
  std::string key;
  ObjectNow object;
};

// What an object made from the entry at path holds, by the entry's kind; "" when nothing is there.
std::string bodyOfEntry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "";
  if (S_ISLNK(st.st_mode)) {
    std::string text(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    return n < 0 ? "" : text.substr(0, static_cast<size_t>(n));
  }
  if (S_ISDIR(st.st_mode)) return "directory object";
  return readFile(path);
}

// A short text of a body for messages.
std::string shortBody(const std::string& b) {
  if (b.size() <= 40) return "\"" + b + "\"";
  return std::to_string(b.size()) + " bytes";
}

class SwapMatrix : public MatrixTest {
 protected:
  std::string tag() const override { return "swap"; }

  // ---- the operation's objects and files ----

  // The key the request names with -o (the source of a rename or replace).
  static std::string sourceKey(Op op) {
    switch (op) {
      case Op::kReplace:
        return "a/x";
      case Op::kRename:
      case Op::kRenamePmode11:
        return "src";
      default:
        return "f";
    }
  }
  // The key that holds the outcome.
  static std::string resultKey(Op op) {
    switch (op) {
      case Op::kReplace:
        return "b/x";
      case Op::kRename:
      case Op::kRenamePmode11:
        return "dst";
      default:
        return "f";
    }
  }
  // The cache path relative to the case's cache directory: the one given with -p, and the one
  // whose entry is read and stamped (a rename's new path, where the cache has the file now).
  static std::string requestRel(Op op) { return op == Op::kReplace ? "a/x" : sourceKey(op); }
  static std::string subjectRel(Op op) {
    return op == Op::kRename || op == Op::kRenamePmode11 ? "dst" : requestRel(op);
  }
  static const char* operationWord(Op op) {
    switch (op) {
      case Op::kUploadAttrs:
        return "upload-attrs";
      case Op::kReplace:
        return "replace";
      case Op::kRename:
      case Op::kRenamePmode11:
        return "rename";
      default:
        return "upload";
    }
  }
  // Full uploads send the entry's own bytes; the other operations keep the object's.
  static bool sendsEntryBody(Op op) { return op == Op::kUpload || op == Op::kUploadParts; }
  // An upload (the metadata-only update included, which turns into a full upload for a link)
  // sends no attributes for a link; the other operations collect them for any entry.
  static bool isUpload(Op op) { return sendsEntryBody(op) || op == Op::kMetadataUpdate; }
  size_t fileSize(Op op) const {
    if (op != Op::kUploadParts) return 3000;
    // radosgw accepts parts of 5 MiB and more but the last; Azurite takes blocks of any size.
    return store().az ? 2 * kMiB + 512 * kKiB : 11 * kMiB;
  }

  std::vector<std::string> requestOptions(Op op, const std::string& previousEtag) const {
    std::vector<std::string> o;
    switch (op) {
      case Op::kUpload:
        o = {"-tagforge", "-setetag"};
        break;
      case Op::kUploadParts:
        o = {"-tagforge", "-setetag", "-blocksize-kib", store().az ? "1024" : "5120"};
        break;
      case Op::kMetadataUpdate:
        o = {"-tagforge", "-E", unquoted(previousEtag), "-setetag"};
        break;
      case Op::kUploadAttrs:
        o = {"-tagforge", "-setetag"};
        break;
      case Op::kReplace:
        o = {"-to", resultKey(op), "-file-size", std::to_string(fileSize(op)), "-setetag"};
        break;
      case Op::kRename:
        o = {"-to", resultKey(op), "-setetag"};
        break;
      case Op::kRenamePmode11:
        o = {"-to", resultKey(op), "-pmode", "11", "-setetag"};
        break;
    }
    o.insert(o.end(), {"-vm", "1"});  // error lines on standard error, no trace-line runs
    return o;
  }

  // ---- entries ----

  // Sets what identifies an entry: its attribute (user.entry), owner, mode and time.
  void identify(const std::string& path, const std::string& tagValue, uid_t uid, mode_t perm,
                time_t mtime) const {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    const bool link = S_ISLNK(st.st_mode);
    if (!link) {
      ASSERT_EQ(::lsetxattr(path.c_str(), "user.entry", tagValue.data(), tagValue.size(), 0), 0)
          << path;
      ASSERT_EQ(::chmod(path.c_str(), perm), 0) << path;
    }
    ASSERT_EQ(::lchown(path.c_str(), uid, uid + 1), 0) << path;
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  // The entry at path as an object made from it would be, by the operation's rules.
  Entry describe(const std::string& label, const std::string& path, Op op) const {
    Entry e;
    e.label = label;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      ADD_FAILURE() << "no entry at " << path;
      return e;
    }
    e.ino = st.st_ino;
    e.body = bodyOfEntry(path);
    const bool link = S_ISLNK(st.st_mode);
    e.fields["zel-uid"] = std::to_string(st.st_uid);
    e.fields["zel-gid"] = std::to_string(st.st_gid);
    e.fields["zel-mode"] = std::to_string(st.st_mode);
    e.fields["zel-mtime"] = utcText(st.st_mtime);
    e.fields["zel-symlink"] = link ? std::optional<std::string>("true") : std::nullopt;
    const std::string buffer = link && isUpload(op) ? "" : attrBuffer(path);
    e.fields["zel-xattr-buf"] = buffer.empty() ? std::nullopt : std::optional<std::string>(buffer);
    return e;
  }

  // "name=value" words of an object made from entry e (mode replaced when given).
  static std::vector<std::string> metadataWords(const Entry& e,
                                                std::optional<mode_t> mode = std::nullopt) {
    std::vector<std::string> words;
    for (const auto& [name, value] : e.fields) {
      if (!value) continue;
      words.push_back(name + "=" + (name == "zel-mode" && mode ? std::to_string(*mode) : *value));
    }
    words.push_back("zel-atime=" + e.fields.at("zel-mtime").value_or(""));
    return words;
  }

  // ---- one case ----

  struct Case {
    Op op;
    Swap swap = Swap::kNone;
    const char* swapLabel = "";
    Moment moment;
  };

  // What a case left behind, judged.
  struct Result {
    int status = -1;
    bool swapped = false;
    std::vector<std::string> problems;
    std::vector<SeenRequest> requests;  // as the proxy saw them
    std::vector<std::string> helperRuns;
  };

  // The files of one case: the entry at the path, the one that is swapped in, and the file the
  // swapped-in link names.
  struct CaseFiles {
    std::string root, subject, requestPath, staged, linked;
    std::string content;  // the original's bytes
    Entry original;
    std::optional<Entry> replacement;
  };
  static constexpr char kLinkedBytes[] = "the bytes of the file the link names";

  // Lays out the original entry at the path and, beside it so that moving it there changes
  // nothing in it, the entry that is swapped in.
  CaseFiles layOut(const Case& k) const {
    CaseFiles f;
    f.root = dir_.file("case");
    std::error_code ec;
    fs::remove_all(f.root, ec);
    f.subject = f.root + "/cache/" + subjectRel(k.op);
    f.requestPath = f.root + "/cache/" + requestRel(k.op);
    const std::string parent = fs::path(f.subject).parent_path().string();
    const std::string name = fs::path(f.subject).filename().string();
    f.staged = parent + "/.swap-" + name;
    f.linked = parent + "/.linked-" + name;
    auto rel = [this](const std::string& path) { return fs::relative(path, dir_.path()).string(); };

    const size_t size = fileSize(k.op);
    f.content = patternBytes(size, 1);
    dir_.write(rel(f.subject), f.content);
    identify(f.subject, "original", 1001, 0640, kOriginalTime);
    f.original = describe("original", f.subject, k.op);
    switch (k.swap) {
      case Swap::kNone:
        return f;
      case Swap::kSymlink:
        dir_.write(rel(f.linked), kLinkedBytes);
        EXPECT_EQ(::symlink(fs::path(f.linked).filename().c_str(), f.staged.c_str()), 0);
        identify(f.staged, "symlink", 3001, 0777, kOriginalTime + 300);
        break;
      case Swap::kDirectory:
        fs::create_directories(f.staged);
        identify(f.staged, "directory", 4001, 0750, kOriginalTime + 400);
        break;
      case Swap::kOtherSameSize:
      case Swap::kOtherLarger: {
        const bool same = k.swap == Swap::kOtherSameSize;
        dir_.write(rel(f.staged), patternBytes(same ? size : size + 4097, same ? 2 : 3));
        identify(f.staged, same ? "other-same-size" : "other-larger", same ? 2001 : 2101, 0604,
                 kOriginalTime + (same ? 100 : 200));
        break;
      }
    }
    f.replacement = describe(k.swapLabel, f.staged, k.op);
    return f;
  }

  // Puts the object that is in place before the request and stamps the cache file as a cache
  // in step with that object would be.
  Previous putPrevious(Op op, CaseFiles* f) const {
    Previous previous;
    previous.key = sourceKey(op);
    switch (op) {
      case Op::kUpload:
      case Op::kUploadParts:
        // An earlier version: the file has changed since, and its stamp went with the change.
        put(previous.key, "the previous version of the object",
            metadataWords(f->original, kEarlierMode));
        break;
      case Op::kRename:
        // The object the file was uploaded as, before the upload's stamp set the file's time;
        // the cache has renamed the file already.
        put(previous.key, f->content, metadataWords(f->original));
        break;
      default:
        // The file's bytes, with the metadata of before the file's mode changed.
        put(previous.key, f->content, metadataWords(f->original, kEarlierMode));
        break;
    }
    previous.object = objectNow(previous.key);
    if (!sendsEntryBody(op)) {
      // The stamp sets the file's time to the object's: the original is described anew.
      stamp(f->subject, previous.object.etag, stampOf(previous.key).stamp);
      f->original = describe(f->original.label, f->subject, op);
      f->original.stampBefore = previous.object.etag;
    }
    return previous;
  }

  // Writes the swap script as the moment's action. The script makes the swap once, whether
  // the proxy or a wrapper helper runs it, and leaves CTL/swapped behind when it did.
  void armSwap(const Case& k, const CaseFiles& f) const {
    std::error_code ec;
    fs::remove(ctl_ + "/swapped", ec);
    fs::remove(ctl_ + "/swap.err", ec);
    std::string script = "exec >/dev/null 2>>" + shellQuoted(ctl_ + "/swap.err") + "\n" + "[ -e " +
                         shellQuoted(ctl_ + "/swapped") + " ] && exit 0\n";
    if (k.swap == Swap::kDirectory) script += "rm -f " + shellQuoted(f.subject) + "\n";
    script += "mv -fT " + shellQuoted(f.staged) + " " + shellQuoted(f.subject) + " && echo yes > " +
              shellQuoted(ctl_ + "/swapped") + "\n";
    // Whatever the swap's outcome, the helper goes on: a failed swap is judged from swap.err.
    armHelperMoment(k.moment, script + "exit 0\n");
  }

  // Lays out the files and objects of a case, runs the request with the swap at its moment, and
  // judges the outcome.
  Result runCase(const Case& k) {
    Result res;
    emptyBucket();
    CaseFiles f = layOut(k);
    if (HasFatalFailure()) return res;
    const Previous previous = putPrevious(k.op, &f);
    if (HasFatalFailure()) return res;
    armSwap(k, f);

    auto proxy = startProxy(
        k.moment, [script = actionScript()] { runProgram("/bin/sh", {script}); }, &res.problems);
    if (!proxy) return res;
    throughProxy(proxy.get());
    RunOutput r = run(objectArgs(operationWord(k.op), sourceKey(k.op), f.requestPath,
                                 requestOptions(k.op, previous.object.etag)),
                      wrappers_);
    throughProxy(nullptr);
    res.status = r.status;
    res.requests = proxy->seen();
    proxy.reset();
    res.helperRuns = helperRuns();
    res.swapped = fs::exists(ctl_ + "/swapped");
    const std::string swapErr = fs::exists(ctl_ + "/swap.err") ? readFile(ctl_ + "/swap.err") : "";
    if (!swapErr.empty()) res.problems.push_back("the swap could not be made: " + swapErr);
    if (r.timedOut) res.problems.push_back("the request did not end: " + r.describe());

    judge(k, r, f, previous, &res);
    if (k.swap == Swap::kSymlink &&
        (readFile(f.linked) != kLinkedBytes || !stampedEtag(f.linked).empty())) {
      res.problems.push_back("the file the swapped-in link names was written through the link");
    }
    std::error_code ec;
    fs::remove_all(f.root, ec);
    return res;
  }

  std::optional<std::string> field(const ObjectNow& o, const std::string& name) const {
    return metaValue(o.props, name);
  }

  // Which candidates an object agrees with, part by part; empty when one candidate gives all.
  std::string whereFrom(const ObjectNow& o, const Entry& original,
                        const std::optional<Entry>& replacement, const Previous& previous) const {
    if (o.body == previous.object.body && o.meta == previous.object.meta) return "";
    std::vector<const Entry*> entries = {&original};
    if (replacement) entries.push_back(&*replacement);
    for (const Entry* e : entries) {
      bool all = o.body == e->body;
      for (const auto& [name, want] : e->fields) all = all && field(o, name) == want;
      if (all) return "";
    }
    auto sources = [&](auto same) {
      std::string s;
      for (const Entry* e : entries) {
        if (same(*e)) s += (s.empty() ? "" : "/") + e->label;
      }
      return s.empty() ? std::string("neither entry") : s;
    };
    std::string out = "body " + shortBody(o.body) + " from " +
                      sources([&](const Entry& e) { return o.body == e.body; });
    for (const char* name : kEntryFields) {
      const std::optional<std::string> got = field(o, name);
      out += ", " + std::string(name) + " " + (got ? "\"" + *got + "\"" : "absent") + " from " +
             sources([&](const Entry& e) { return e.fields.at(name) == got; });
    }
    return out;
  }

  void judge(const Case& k, const RunOutput& r, const CaseFiles& f, const Previous& previous,
             Result* res) const {
    const Entry& original = f.original;
    const std::optional<Entry>& replacement = f.replacement;
    const std::string& subject = f.subject;
    const ObjectNow result = objectNow(resultKey(k.op));
    if (r.status != 0) {
      // The previous good object, or a whole object of one entry under the result's name.
      const ObjectNow source = previous.key == resultKey(k.op) ? result : objectNow(previous.key);
      const bool previousKept = source.exists && source.body == previous.object.body &&
                                source.meta == previous.object.meta;
      const bool wholeResult =
          result.exists && whereFrom(result, original, replacement, previous).empty();
      if (!previousKept && !wholeResult) {
        res->problems.push_back(
            "status " + std::to_string(r.status) + " and the previous object " + previous.key +
            " is gone or changed, while " + resultKey(k.op) +
            (result.exists ? " mixes entries: " + whereFrom(result, original, replacement, previous)
                           : " does not exist"));
      }
      return;
    }
    if (!result.exists) {
      res->problems.push_back("status 0 but there is no object " + resultKey(k.op));
      return;
    }
    const std::string mixed = whereFrom(result, original, replacement, previous);
    if (!mixed.empty()) res->problems.push_back("status 0 and the object mixes entries: " + mixed);

    // The stamp on the entry at the path, when this request wrote it.
    struct stat st {};
    if (::lstat(subject.c_str(), &st) != 0) return;
    const Entry* now = nullptr;
    if (st.st_ino == original.ino) now = &original;
    if (replacement && st.st_ino == replacement->ino) now = &*replacement;
    const std::string stamped = stampedEtag(subject);
    const std::string dir = fs::path(subject).parent_path().string();
    const std::string name = fs::path(subject).filename().string();
    bool stampRun = false;
    for (const std::string& line : res->helperRuns) {
      stampRun =
          stampRun || (contains(line, " \"-G\" ") &&
                       contains(line, "\"-P\" " + recorded(dir) + " \"-K\" " + recorded(name)));
    }
    const bool written =
        !stamped.empty() && (stampRun || stamped != (now ? now->stampBefore : std::string()));
    if (!written) return;
    const std::string label = now ? now->label : std::string("an entry of unknown origin");
    if (stamped != result.etag) {
      res->problems.push_back("the stamp on the " + label + " names ETag " + stamped +
                              ", the object's ETag is " + result.etag);
    }
    const std::string holds = bodyOfEntry(subject);
    if (holds != result.body) {
      res->problems.push_back(
          "the " + label + " at the path carries this request's stamp but holds " +
          shortBody(holds) + ", which differ from the object's " + shortBody(result.body));
    }
  }

  // ---- the matrix ----

  void runMatrix(const OpSpec& spec) {
    if (spec.op == Op::kReplace && store().az) GTEST_SKIP() << "Azure has no replace";
    // The unswapped run: it must succeed cleanly, and it shows the requests and helper runs.
    Result base = runCase({spec.op, Swap::kNone, "", {}});
    ASSERT_EQ(base.status, 0) << spec.name << " without a swap failed";
    ASSERT_TRUE(base.problems.empty()) << spec.name << " without a swap: " << base.problems[0];
    ASSERT_FALSE(base.requests.empty());

    const std::vector<Moment> moments = momentsOf(base.requests, base.helperRuns);

    // BF_SWAP_MATRIX_VERBOSE=1 lists every case with its status.
    const char* listAll = std::getenv("BF_SWAP_MATRIX_VERBOSE");
    const bool verbose = listAll != nullptr && std::string(listAll) == "1";
    int cases = 0, succeeded = 0;
    std::vector<std::string> violations;
    for (const SwapSpec& s : kSwaps) {
      for (const Moment& m : moments) {
        Result res = runCase({spec.op, s.swap, s.label, m});
        if (HasFatalFailure()) return;
        ++cases;
        if (res.status == 0) ++succeeded;
        std::string line = std::string(spec.name) + ", " + s.name + ", " + momentText(m) +
                           (res.swapped ? "" : " [not reached: no swap made]") + ", status " +
                           std::to_string(res.status);
        if (verbose) {
          std::printf("  %s%s\n", line.c_str(), res.problems.empty() ? "" : " (broke a rule)");
        }
        if (res.problems.empty()) continue;
        line += ":";
        for (const std::string& p : res.problems) line += "\n      " + p;
        violations.push_back(line);
      }
    }
    std::printf("swap matrix %s %s: %d cases, %d status 0, %zu violations\n", store().name,
                spec.name, cases, succeeded, violations.size());
    std::fflush(stdout);
    std::string all;
    for (const std::string& v : violations) all += "\n  " + v;
    EXPECT_TRUE(violations.empty()) << violations.size() << " of " << cases << " cases of "
                                    << spec.name << " broke a rule:" << all;
  }
};

TEST_P(SwapMatrix, Upload) { runMatrix(kOps[0]); }
TEST_P(SwapMatrix, UploadMultipart) { runMatrix(kOps[1]); }
TEST_P(SwapMatrix, MetadataOnlyUpdate) { runMatrix(kOps[2]); }
TEST_P(SwapMatrix, UploadAttrs) { runMatrix(kOps[3]); }
TEST_P(SwapMatrix, Replace) { runMatrix(kOps[4]); }
TEST_P(SwapMatrix, Rename) { runMatrix(kOps[5]); }
TEST_P(SwapMatrix, RenamePmode11) { runMatrix(kOps[6]); }

BF_INSTANTIATE_ON_BOTH_STORES(SwapMatrix);

}  // namespace
}  // namespace bf::itest
