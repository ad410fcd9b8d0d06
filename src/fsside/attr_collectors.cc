/*
 * Turns one file's lstat record and the text printed by two helper programs into entries of the
 * caller's metadata map. getExtAttrs picks the route for attributes: the whole helper output as
 * one buffer, or a listing that is filtered, read back in a second helper run and scanned line by
 * line. On the second route addAttrValues spends the metadata budget first and getFileACL gets
 * what is left, so their order decides what is dropped when space is short. Azure renaming runs
 * after the entries are in place, because it rebuilds the whole map.
 */
#include "src/fsside/attr_collectors.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/helper_commands.h"
#include "src/platform/proc/run.h"

namespace bf {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v'; }

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// A small scanner over one line that follows the rules of a formatted scan: literal text must
// match exactly, a blank in the pattern matches any run of blanks, numbers and words skip
// leading blanks. The first failure is kept; later steps are then no-ops.
class LineScanner {
 public:
  // Keeps a view, not a copy: the text behind line must outlive the scanner. The strings that
  // word() and tail() return are copies and may be kept longer.
  explicit LineScanner(std::string_view line) : in_(line) {}

  // Characters matched before a mismatch stay consumed; the scan does not go back, since the
  // stored error turns the later steps into no-ops anyway.
  void literal(std::string_view text) {
    for (char c : text) {
      if (!error_.empty()) return;
      if (pos_ >= in_.size()) {
        error_ = "unexpected EOF";
      } else if (in_[pos_] != c) {
        error_ = "input does not match format";
      } else {
        ++pos_;
      }
    }
  }

  // Also accepts no blank at all, so "[3]:name" and "[3]:   name" scan alike.
  void blanks() {
    if (!error_.empty()) return;
    while (pos_ < in_.size() && isBlank(in_[pos_])) ++pos_;
  }

  int64_t integer() {
    if (!error_.empty()) return 0;
    blanks();
    size_t start = pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    size_t digits = pos_;
    int64_t v = 0;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
      v = v * 10 + (in_[pos_] - '0');
      ++pos_;
    }
    // No digit was read, with or without a sign. "+]" gives "expected integer" and a lone "-"
    // gives "unexpected EOF", because the sign has already been passed when the end is tested.
    if (pos_ == digits) {
      error_ = pos_ >= in_.size() ? "unexpected EOF" : "expected integer";
      pos_ = start;
      return 0;
    }
    return in_[start] == '-' ? -v : v;
  }

  std::string word() {
    if (!error_.empty()) return "";
    blanks();
    size_t start = pos_;
    while (pos_ < in_.size() && !isBlank(in_[pos_])) ++pos_;
    // Leading blanks are already skipped, so an empty word can only mean that the line has ended;
    // that is why there is a single error text here.
    if (pos_ == start) {
      error_ = "unexpected EOF";
      return "";
    }
    return std::string(in_.substr(start, pos_ - start));
  }

  // What is left of the line, without blanks at its end; "" after a failure.
  std::string tail() const {
    if (!error_.empty()) return "";
    std::string_view t = in_.substr(pos_);
    while (!t.empty() && isBlank(t.back())) t.remove_suffix(1);
    return std::string(t);
  }

  const std::string& error() const { return error_; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  std::string error_;
};

// Log lines go to the request's log; a collector called without one logs nothing.
template <class... A>
void debugLine(const ErrorLogInfo* elog, std::string_view format, const A&... args) {
  if (elog != nullptr) Debuglog(elog, format, args...);
}
template <class... A>
void errorLine(const ErrorLogInfo* elog, std::string_view format, const A&... args) {
  if (elog != nullptr) Errorlog(elog, format, args...);
}

void logScanError(const ErrorLogInfo* elog, const std::string& error, std::string_view line) {
  errorLine(elog, "getExtAttrs: ignoring scan error %v on line %q", error, std::string(line));
}

// Lines naming an attribute that the store cannot carry. The name is file content: %q escapes
// it, so that no byte of it can end the line or start another.
constexpr char kNameLeftOut[] =
    "getExtAttrs: attribute %q left out: the store cannot carry that name";
constexpr char kValueLeftOut[] =
    "getExtAttrs: attribute %q left out: the store cannot carry its value";
constexpr char kClashLeftOut[] =
    "getExtAttrs: attribute %q left out: the store cannot carry that name beside %q";

// The names the program writes itself: an attribute may not take their place with the store.
constexpr std::string_view kOwnNames[] = {
    meta::kUid,  meta::kGid,      meta::kMode,  meta::kAtime, meta::kMtime,    meta::kSymlink,
    meta::kSize, meta::kXattrBuf, meta::kXattr, meta::kAcl,   meta::kBlockUid, meta::kBlockSize,
};

bool storeCarriesName(bool az, std::string_view name) {
  return az ? meta::azureCarriesName(name) : meta::s3CarriesName(name);
}

// Runs a helper and captures its standard output.
Err runCaptured(const std::string& path, const Args& args, std::string* out) {
  // *out is replaced by what was captured even when the run fails, so a caller that carries on
  // after an error must decide itself what to do with that text, as getFileACL does.
  RunRequest req;
  req.path = path;
  req.args = args;
  req.captureStdout = true;
  RunResult res;
  Err e = runCommand(req, &res);
  *out = std::move(res.out);
  return e;
}

}  // namespace

// Text made of blanks alone becomes "", which placeAttrBuffer and getFileACL both take to mean
// that there is nothing to store.
std::string trimSpace(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> outputLines(std::string_view out) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    size_t end = nl == std::string_view::npos ? out.size() : nl;
    // The lines before an overlong one are kept, while that line and everything after it are
    // dropped without an error.
    if (end - pos > kMaxOutputLine) break;
    std::string_view line = out.substr(pos, end - pos);
    // Only a "\r" that stands before a "\n" belongs to the line end: "a\r\nb\r" gives "a" and
    // "b\r".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// "[2]: user.a b" gives index 2, name "user.a" and tail " b". The tail keeps its leading blank, so
// name and tail joined give the listed name again. After a failed step the remaining fields stay 0
// or empty.
AttrListLine scanListLine(std::string_view line) {
  LineScanner s(line);
  AttrListLine r;
  s.literal("[");
  r.index = s.integer();
  s.literal("]:");
  s.blanks();
  r.name = s.word();
  r.tail = s.tail();
  r.error = s.error();
  return r;
}

// Both tokens end at the first blank. "key <user.a> value <1>" gives "<user.a>" and "<1>";
// addAttrValues later takes one character off each end, whichever character it is.
KeyValueLine scanKeyValueLine(std::string_view line) {
  LineScanner s(line);
  KeyValueLine r;
  s.literal("key");
  s.blanks();
  r.key = s.word();
  s.blanks();
  s.literal("value");
  s.blanks();
  r.value = s.word();
  r.error = s.error();
  return r;
}

std::vector<std::string> parseAttrListing(std::string_view out, const ErrorLogInfo* elog) {
  std::vector<std::string> names;
  auto lines = outputLines(out);
  // Starts at 1 to pass over the listing's first line; empty output or a single line gives no
  // names.
  for (size_t i = 1; i < lines.size(); ++i) {
    AttrListLine l = scanListLine(lines[i]);
    // A failed scan does not skip the line: its name, possibly empty, is still added below.
    // getUserExtAttrs drops empty names through isCollectedAttrName.
    if (!l.error.empty()) logScanError(elog, l.error, lines[i]);
    if (!l.tail.empty()) {
      // A name with blanks: reading it by its first word would ask for an attribute that does
      // not exist, and no store takes blanks in a name.
      const std::string whole = l.name + l.tail;
      if (isCollectedAttrName(whole)) errorLine(elog, kNameLeftOut, whole);
      continue;
    }
    names.push_back(std::move(l.name));
  }
  return names;
}

bool isCollectedAttrName(std::string_view name) {
  // Lower case serves the two exclusions only; the prefixes below are matched as written, so
  // "User.x" is not collected. Without the exclusions "user.zel-blockuid" would map to
  // "zel-blockuid", the same metadata name that "zel.blockuid" gets.
  std::string lower = meta::lowerName(name);
  if (lower == meta::kXattrUserBlockUid || lower == meta::kXattrUserBlockSize) return false;
  return startsWith(name, meta::kXattrUserPrefix) || startsWith(name, meta::kXattrObjPrefix) ||
         name == meta::kXattrBlockUid || name == meta::kXattrBlockSize;
}

std::string metadataNameOfAttr(std::string_view attrName) {
  if (startsWith(attrName, meta::kXattrUserPrefix)) {
    // sizeof counts the closing NUL of the prefix array, hence the - 1: "user.color" becomes
    // "color".
    return std::string(attrName.substr(sizeof(meta::kXattrUserPrefix) - 1));
  }
  if (startsWith(attrName, meta::kXattrObjPrefix)) return std::string(attrName);
  constexpr size_t kZelLen = sizeof(meta::kXattrZelPrefix) - 1;
  // Whatever reaches this point is treated as a "zel." name without testing the prefix, so callers
  // pass names that isCollectedAttrName has accepted. "zel." alone gives "", and "zel.blocksize"
  // gives "zel-blocksize".
  if (attrName.size() <= kZelLen) return "";
  return std::string(meta::kZelNamePrefix) + std::string(attrName.substr(kZelLen));
}

int64_t addAttrValues(std::string_view out, bool az, const ErrorLogInfo* elog,
                      meta::MetadataMap* map) {
  // Every name the object will have, under the key by which the store tells names apart.
  std::map<std::string, std::string> byKey;
  // The program's own names are entered before any attribute, so an attribute whose key equals one
  // of theirs under a different spelling meets the clash test below and is left out.
  for (std::string_view own : kOwnNames) byKey.emplace(meta::storeNameKey(own), own);
  int64_t used = 0;
  for (const std::string& line : outputLines(out)) {
    KeyValueLine kv = scanKeyValueLine(line);
    if (!kv.error.empty()) logScanError(elog, kv.error, line);
    // A token without both delimiters cannot be read; such a line is passed over.
    if (kv.key.size() < 2 || kv.value.size() < 2) continue;
    const std::string attr = kv.key.substr(1, kv.key.size() - 2);
    std::string name = metadataNameOfAttr(attr);
    std::string value = kv.value.substr(1, kv.value.size() - 2);
    if (!storeCarriesName(az, name)) {
      errorLine(elog, kNameLeftOut, attr);
      continue;
    }
    if (!meta::storeCarriesValue(value)) {
      errorLine(elog, kValueLeftOut, attr);
      continue;
    }
    std::string key = meta::storeNameKey(name);
    auto held = byKey.find(key);
    // The same name again replaces the entry; another name with the same key cannot be sent.
    if (held != byKey.end() && held->second != name) {
      errorLine(elog, kClashLeftOut, attr, held->second);
      continue;
    }
    int64_t total = used + static_cast<int64_t>(name.size() + value.size());
    // Ends the reading instead of trying smaller entries further on. With a budget of 100 and
    // entries of 60, 50 and 10 bytes, only the first is taken and 60 is returned. A name that
    // occurs twice is counted twice, so the result can exceed the bytes held in the map but not
    // the budget.
    if (total > meta::kMetadataBudget) break;
    // name is copied here because the next statement moves it into the map. When the key is
    // already present, emplace leaves that entry as it is, which is right since the names are
    // equal.
    byKey.emplace(std::move(key), name);
    (*map)[std::move(name)] = std::move(value);
    used = total;
  }
  return used;
}

void placeAttrBuffer(std::string buffer, meta::MetadataMap* map,
                     std::optional<std::string>* largeBuffer) {
  // Cleared first, so a buffer from an earlier call cannot be taken for this file's when the new
  // one is empty or short.
  largeBuffer->reset();
  if (buffer.empty()) return;
  if (buffer.size() < meta::kLargeAttrThreshold) {
    (*map)[meta::kXattrBuf] = std::move(buffer);
    return;
  }
  (*map)[meta::kXattr] = meta::kXattrValue;
  *largeBuffer = std::move(buffer);
}

// Builds a second map, since the keys themselves change. If two names convert to the same Azure
// name, the one visited later replaces the other.
void renameForAzure(meta::MetadataMap* map, const ErrorLogInfo* elog) {
  meta::MetadataMap renamed;
  for (auto& [name, value] : *map) {
    std::string az = meta::azureName(name);
    // Must come before the moves below, which empty both strings.
    debugLine(elog, "\t\t%v : %v", az, meta::loggableValue(az, value));
    renamed[std::move(az)] = std::move(value);
  }
  *map = std::move(renamed);
}

bool wantsOwnNamespaces(const CollectParams& p) {
  return p.tagforge || p.operation == "upload-attrs" || (p.operation == "rename" && p.pMode == 11);
}

Err getFileProperties(const CollectParams& p, meta::MetadataMap* map) {
  struct stat st {};
  if (::lstat(p.filePath.c_str(), &st) != 0) {
    // errno is read right after lstat, before logging or formatting can change it.
    Err sysErr = pathError("lstat", p.filePath, errno);
    errorLine(p.elog, "getFileProperties: %v", sysErr);
    return brevError(sysErr, Sprintf("Unable to exec stat on filepath %v", p.filePath));
  }
  putFileProperties(p, st, map);
  return nullptr;
}

// The mode entry is the whole st_mode in decimal, file type bits included: a regular file with
// permissions 0644 is octal 100644 and is stored as "33188".
void putFileProperties(const CollectParams& p, const struct stat& st, meta::MetadataMap* map) {
  (*map)[meta::kUid] = std::to_string(static_cast<uint64_t>(st.st_uid));
  (*map)[meta::kGid] = std::to_string(static_cast<uint64_t>(st.st_gid));
  (*map)[meta::kMode] = std::to_string(static_cast<uint64_t>(st.st_mode));
  (*map)[meta::kAtime] = meta::formatUtcTime(st.st_atim.tv_sec);
  (*map)[meta::kMtime] = meta::formatUtcTime(st.st_mtim.tv_sec);
  if (S_ISLNK(st.st_mode)) (*map)[meta::kSymlink] = meta::kSymlinkValue;
  if (p.mode == "segmented") (*map)[meta::kSize] = std::to_string(static_cast<int64_t>(st.st_size));
  // Comes last so that the entries just added are renamed along with those the caller had put in
  // the map.
  if (p.az) renameForAzure(map, p.elog);
}

Err getExtAttrs(const CollectParams& p, meta::MetadataMap* map,
                std::optional<std::string>* largeBuffer) {
  // Both outputs are emptied before anything can fail, so an error return leaves no entries of an
  // earlier file behind.
  map->clear();
  largeBuffer->reset();
  if (p.disableLargeAttr) return getUserExtAttrs(p, map);

  const std::string path = helperPath(kNodeforge);
  Args args = attrReadArgs(p.elog, wantsOwnNamespaces(p), p.filePath);
  debugLine(p.elog, "getFileAttrs: cmd: %v", commandLineText(path, args));
  std::string out;
  if (Err e = runCaptured(path, args, &out)) {
    return brevError(e, Sprintf("Unable to exec nodeforge to get ACL for file %v", p.filePath));
  }
  std::string buffer = trimSpace(out);
  debugLine(p.elog, "getFileAttrs: xattrs len %v", buffer.size());
  placeAttrBuffer(std::move(buffer), map, largeBuffer);
  // Passes no log, so the attribute buffer's value does not appear there; the debug line above
  // gives its length only.
  if (p.az) renameForAzure(map, nullptr);
  return nullptr;
}

Err getUserExtAttrs(const CollectParams& p, meta::MetadataMap* map) {
  map->clear();
  const std::string path = helperPath(kTagforge);
  Args listArgs = lsxattrArgs(p.filePath);
  debugLine(p.elog, "getExtAttrs: cmd: %v", commandLineText(path, listArgs));
  std::string out;
  if (Err e = runCaptured(path, listArgs, &out)) {
    return brevError(e, Sprintf("Error running lsxattr on file %v", p.filePath));
  }
  std::vector<std::string> selected;
  for (auto& name : parseAttrListing(out, p.elog)) {
    if (isCollectedAttrName(name)) selected.push_back(std::move(name));
  }

  // Entries gather in a local map that replaces *map at the very end, so a failure in the second
  // helper run or in the ACL read leaves *map empty.
  meta::MetadataMap collected;
  int64_t used = 0;
  // With no name selected the value helper is not run, and the ACL gets the full budget.
  if (!selected.empty()) {
    Args getArgs = getxattrArgs(p.filePath, selected);
    debugLine(p.elog, "getExtAttrs: cmd: %v", commandLineText(path, getArgs));
    if (Err e = runCaptured(path, getArgs, &out)) {
      return brevError(e, Sprintf("Error running getxtattr on file %v", p.filePath));
    }
    used = addAttrValues(out, p.az, p.elog, &collected);
  }
  if (p.acl) {
    // addAttrValues stops before passing the budget, so the room handed on is not negative.
    if (Err e = getFileACL(p, &collected, meta::kMetadataBudget - used)) return e;
  }
  *map = std::move(collected);
  return nullptr;
}

Err getFileACL(const CollectParams& p, meta::MetadataMap* map, int64_t room) {
  const std::string path = helperPath(kNodeforge);
  Args args = aclReadArgs(p.filePath);
  debugLine(p.elog, "getFileAcl: cmd: %v", commandLineText(path, args));
  std::string out;
  if (Err e = runCaptured(path, args, &out)) {
    // Three outcomes are told apart: a helper that never ran counts as empty output, exit status 7
    // is success without an entry, and any other failure is returned. An error that is no
    // HelperRunError gives null here and is returned as well.
    auto* run = findAs<HelperRunError>(e);
    // A helper that could not be started leaves the output empty and adds nothing.
    if (run != nullptr && !run->ran()) {
      out.clear();
    } else if (run != nullptr && run->kind() == HelperRunError::Kind::kExited &&
               run->exitStatus() == 7) {
      return nullptr;  // the entry has no ACL
    } else {
      return brevError(e, Sprintf("Unable to exec nodeforge to get ACL for file %v", p.filePath));
    }
  }
  std::string text = trimSpace(out);
  // The entry's name counts against the room as well as its text. A need equal to the room still
  // fits: with 50 bytes left, 50 is stored and 51 is left out.
  const int64_t need = static_cast<int64_t>(text.size()) + meta::kAclNameLen;
  errorLine(p.elog, "getFileACL left %v len2 %v\n", room, need);
  if (text.empty() || room < need) return nullptr;
  // A text with line breaks or other bytes a header cannot hold is not sent at all.
  if (!meta::storeCarriesValue(text)) {
    errorLine(p.elog, "getFileACL: ACL of %q left out: the store cannot carry its text",
              p.filePath);
    return nullptr;
  }
  (*map)[meta::kAcl] = std::move(text);
  return nullptr;
}

}  // namespace bf
