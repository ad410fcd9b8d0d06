// Stand-in entry-creation helper for a plain Linux file system. Forms (flags in any order):
//
//   -T line                                    trace line: appended to $BLOBFERRY_HELPER_TRACE
//   [-Q id] [-X] -A -F path                    attribute buffer (ACL and attributes) on stdout
//   [-Q id] -B -F path -P acl-text             apply an ACL text (or an attribute buffer)
//   [-Q id] -B -F path -O N                    apply N bytes of stdin: a buffer or clear-xattrs
//                                              (an empty buffer: no ACL, no user attributes)
//   [-Q id] [-l] [-C] -s size ... -E etag -m time -P dir -K name          file entry
//   [-Q id] [-C] -d -s size ... -E etag -m time -P dir -K name            directory with ETag
//   [-Q id] [-H] -d -I inode -L len -P dir -K name                        directory entry
//   [-Q id] -S target -I inode -L len -P dir -K name                      symbolic link
//   [-Q id] [-R n -L n [-M n]] [-H] -G -m time -E etag -P dir -K name     stamp
//
// Exit statuses: 0 success; 7 the entry has no ACL (plain -A -F on a symbolic link or on a file
// system without ACLs); 22 bad arguments; otherwise the errno of the failed system call.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "tools/common/standin.h"
#include "tools/nodeforge/attr_buffer.h"
#include "tools/nodeforge/entries.h"

namespace standin {
namespace {

constexpr char kTool[] = "nodeforge";
constexpr int kNoAcl = 7;

const std::string kValueFlags = "QFPOsILEmKSRMT";
const std::string kBoolFlags = "XABlCdHG";

struct Options {
  std::map<char, std::string> values;
  std::map<char, bool> flags;
  bool has(char f) const { return values.count(f) != 0 || flags.count(f) != 0; }
  const std::string& value(char f) const { return values.at(f); }
};

Status parseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() != 2 || a[0] != '-') return fail(kBadArgs, "unexpected argument \"" + a + "\"");
    char f = a[1];
    if (kBoolFlags.find(f) != std::string::npos) {
      o->flags[f] = true;
    } else if (kValueFlags.find(f) != std::string::npos) {
      if (i + 1 >= argc) return fail(kBadArgs, "option " + a + " needs a value");
      o->values[f] = argv[++i];
    } else {
      return fail(kBadArgs, "unknown option " + a);
    }
  }
  return okStatus();
}

Status need(const Options& o, const std::string& flags, const char* form) {
  for (char f : flags) {
    if (!o.has(f)) return fail(kBadArgs, std::string(form) + " needs -" + f);
  }
  return okStatus();
}

Status number(const Options& o, char f, int64_t* out) {
  *out = 0;
  if (!o.has(f)) return okStatus();
  if (!parseInt64(o.value(f), out)) {
    return fail(kBadArgs,
                std::string("-") + f + " needs a decimal number, got \"" + o.value(f) + "\"");
  }
  return okStatus();
}

// Checks the numeric options that are accepted but play no part on a plain file system.
Status checkNumbers(const Options& o) {
  int64_t unused = 0;
  for (char f : std::string("sILRMO")) {
    if (Status s = number(o, f, &unused); !s.ok()) return s;
  }
  return okStatus();
}

Status entryRequest(const Options& o, EntryRequest* r) {
  r->path = joinPath(o.value('P'), o.value('K'));
  if (o.value('K').empty()) return fail(kBadArgs, "-K needs a name");
  if (Status s = number(o, 's', &r->size); !s.ok()) return s;
  if (o.has('E')) r->etag = o.value('E');
  if (o.has('m')) {
    if (!parseTime(o.value('m'), &r->mtimeSec, &r->mtimeNsec)) {
      return fail(kBadArgs, "-m needs an RFC 3339 time, got \"" + o.value('m') + "\"");
    }
    r->hasTime = true;
  }
  r->linkPlaceholder = o.has('l');
  return okStatus();
}

Status traceForm(const Options& o) {
  const char* file = std::getenv("BLOBFERRY_HELPER_TRACE");
  if (file == nullptr || *file == '\0') return okStatus();
  FILE* f = std::fopen(file, "ae");
  if (f == nullptr) return sysFail(std::string("open ") + file, errno);
  const std::string& line = o.value('T');
  size_t n = std::fwrite(line.data(), 1, line.size(), f);
  int rc = std::fclose(f);
  if (n != line.size() || rc != 0) return sysFail(std::string("write ") + file, errno);
  return okStatus();
}

Status readForm(const Options& o) {
  if (Status s = need(o, "F", "-A"); !s.ok()) return s;
  const bool own = o.has('X');
  AttrSet set;
  bool aclSupported = true;
  if (Status s = readAttrSet(o.value('F'), own, &set, &aclSupported); !s.ok()) return s;
  // The plain form is also the ACL read: an entry that cannot carry an ACL has none.
  if (!aclSupported && !own) return fail(kNoAcl, "");
  std::string text = encodeAttrSet(set);
  if (!text.empty()) std::printf("%s\n", text.c_str());
  return okStatus();
}

Status applyText(const std::string& path, const std::string& text) {
  // No ACL and no attributes travel with the object: the entry keeps none beyond what the
  // object's own metadata set just before (tagforge).
  if (text == "clear-xattrs") return applyAttrSet(path, AttrSet{});
  if (isAttrBuffer(text)) {
    AttrSet set;
    if (Status s = decodeAttrSet(text, &set); !s.ok()) return s;
    return applyAttrSet(path, set);
  }
  return applyAclText(path, text);
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

Status writeForm(const Options& o, const std::string& input) {
  if (Status s = need(o, "F", "-B"); !s.ok()) return s;
  if (o.has('P') == o.has('O')) return fail(kBadArgs, "-B needs exactly one of -P and -O");
  if (o.has('P')) return applyText(o.value('F'), trim(o.value('P')));
  int64_t n = 0;
  if (Status s = number(o, 'O', &n); !s.ok()) return s;
  if (n < 0 || static_cast<size_t>(n) != input.size()) {
    return fail(kBadArgs, "-O " + o.value('O') + " but " + std::to_string(input.size()) +
                              " bytes on standard input");
  }
  return applyText(o.value('F'), trim(input));
}

Status readStdin(std::string* out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysFail("read standard input", errno);
    if (n == 0) return okStatus();
    out->append(buf, static_cast<size_t>(n));
  }
}

void printCached(const Options& o, bool cached) {
  if (o.has('C')) std::printf("%d\n", cached ? 1 : 0);
}

Status run(const Options& o, const std::string& input) {
  if (o.has('T')) return traceForm(o);
  if (Status s = checkNumbers(o); !s.ok()) return s;
  if (o.has('A')) return readForm(o);
  if (o.has('B')) return writeForm(o, input);
  if (Status s = need(o, "PK", "an entry form"); !s.ok()) return s;
  EntryRequest r;
  if (Status s = entryRequest(o, &r); !s.ok()) return s;
  if (o.has('S')) return makeSymlink(r.path, o.value('S'));
  if (o.has('G')) {
    if (Status s = need(o, "mE", "-G"); !s.ok()) return s;
    return stampEntry(r);
  }
  bool cached = false;
  if (o.has('d')) {
    if (o.has('s')) {
      if (Status s = need(o, "mE", "-d -s"); !s.ok()) return s;
    }
    Status s = makeDirEntry(r, &cached);
    if (s.ok()) printCached(o, cached);
    return s;
  }
  if (Status s = need(o, "sEm", "a file entry"); !s.ok()) return s;
  Status s = makeFileEntry(r, &cached);
  if (s.ok()) printCached(o, cached);
  return s;
}

}  // namespace
}  // namespace standin

int main(int argc, char** argv) {
  using namespace standin;
  Options o;
  Status s = parseArgs(argc, argv, &o);
  std::string input;
  // Only the -O form reads standard input; every other form is given none.
  if (s.ok() && o.has('B') && o.has('O')) s = readStdin(&input);
  recordRun(kTool, argc, argv, input.size());
  if (s.ok()) s = run(o, input);
  std::fflush(stdout);
  return finish(kTool, s);
}
