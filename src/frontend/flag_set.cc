#include "src/frontend/flag_set.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "src/util/gofmt.h"
#include "src/util/write_all.h"

namespace bf {
namespace {

// Sets the bit that separates the two cases of an ASCII letter, so 'X' becomes 'x'. Other
// characters may change as well ('@' becomes '`'), so the result is good only for comparison with
// letters.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // Class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. "1_000" and "0x_1f" pass; "_1", "1__0" and "1_" do not.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Accepts just these spellings: "yes" or "tRUE" fail and leave *out untouched.
bool parseBool(const std::string& s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

const char* numReason(NumStatus st) {
  return st == NumStatus::kRange ? "value out of range" : "parse error";
}

}  // namespace

TextSink stderrSink() {
  return [](const std::string& text) { (void)writeAll(STDERR_FILENO, text); };
}

bool isHelpRequested(const Err& e) { return findAs<HelpRequestedError>(e) != nullptr; }

// Takes no sign. Base 0 derives the base from the prefix and allows underscores; an explicit base
// allows neither. On a syntax error *out is 0, on overflow UINT64_MAX.
NumStatus parseUint64(std::string_view s, int base, uint64_t* out) {
  *out = 0;
  if (s.empty()) return NumStatus::kSyntax;
  const bool base0 = base == 0;
  // underscoreOK needs the text with its prefix, which is cut off s below.
  const std::string_view s0 = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // Three characters are required so that a prefix has at least one character after it. "0x"
      // alone falls through to octal, where 'x' is refused as a digit. A lone "0" leaves nothing
      // to loop over and yields 0, and "010" yields 8.
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return NumStatus::kSyntax;
  }
  // The smallest n whose product with base no longer fits. For base 10 it is 1844674407370955162.
  const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    // Skipped here; whether the underscores stood in permitted places is settled after the loop.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return NumStatus::kSyntax;
    }
    if (d >= base) return NumStatus::kSyntax;
    if (n >= cutoff) {
      *out = UINT64_MAX;
      return NumStatus::kRange;
    }
    n *= static_cast<uint64_t>(base);
    // The product fits, but adding the digit can still wrap. In base 10, 18446744073709551610 plus
    // 5 is the maximum, and plus 6 wraps to 0, which is less than n.
    uint64_t n1 = n + static_cast<uint64_t>(d);
    if (n1 < n) {
      *out = UINT64_MAX;
      return NumStatus::kRange;
    }
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return NumStatus::kSyntax;
  *out = n;
  return NumStatus::kOk;
}

// Removes one sign, parses the magnitude unsigned and then applies the signed limits. A second
// sign, as in "+-5", reaches parseUint64 and is a syntax error there. Out-of-range values store
// the nearest limit.
NumStatus parseInt64(std::string_view s, int base, int64_t* out) {
  *out = 0;
  if (s.empty()) return NumStatus::kSyntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  NumStatus st = parseUint64(s, base, &un);
  // Only syntax errors leave here. After an overflow un is UINT64_MAX, so the checks below choose
  // the limit that matches the sign.
  if (st == NumStatus::kSyntax) return st;
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && un >= kCutoff) {
    *out = INT64_MAX;
    return NumStatus::kRange;
  }
  // The negative side reaches one further: a magnitude of exactly 2^63 is valid with "-" and
  // becomes INT64_MIN.
  if (neg && un > kCutoff) {
    *out = INT64_MIN;
    return NumStatus::kRange;
  }
  if (st == NumStatus::kRange) return st;  // unreachable: a range error exceeds the cutoff
  *out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return NumStatus::kOk;
}

FlagSet::FlagSet(std::string name, TextSink out) : name_(std::move(name)), out_(std::move(out)) {
  // Room for the program's whole option set: every request defines it anew, and growing the
  // list step by step moves every option again at each step.
  formal_.reserve(kExpectedOptions);
}

void FlagSet::define(Kind kind, void* target, const char* name, std::string defValue,
                     const char* usage) {
#ifndef NDEBUG
  // The check for a name defined twice walks the whole list for every option; the option set
  // is fixed in the code, so debug builds (and every test run) are where it can fail.
  if (find(name) != nullptr) {
    // A programming error (Go's flag package panics here too): fail loudly at once.
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name);
    std::abort();
  }
#endif
  formal_.push_back(Flag{kind, name, usage, std::move(defValue), target});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : formal_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Tells an option that was given from one left at its default, even when both values are equal.
// Reflects the latest parse.
bool FlagSet::isSet(std::string_view name) const {
  return std::find(actual_.begin(), actual_.end(), name) != actual_.end();
}

void FlagSet::boolVar(bool* target, const char* name, bool def, const char* usage) {
  *target = def;
  define(Kind::kBool, target, name, def ? "true" : "false", usage);
}

void FlagSet::intVar(int64_t* target, const char* name, int64_t def, const char* usage) {
  *target = def;
  define(Kind::kInt, target, name, std::to_string(def), usage);
}

void FlagSet::uintVar(uint64_t* target, const char* name, uint64_t def, const char* usage) {
  *target = def;
  define(Kind::kUint, target, name, std::to_string(def), usage);
}

void FlagSet::stringVar(std::string* target, const char* name, std::string def, const char* usage) {
  *target = def;
  // def may be moved only now, after its copy has gone into the target.
  define(Kind::kString, target, name, std::move(def), usage);
}

// Returns an empty string on success, else the reason. The target is written even on failure: bad
// syntax stores 0 or false, overflow the nearest limit. Each cast relies on the kind having been
// paired with the right pointer type at definition.
std::string FlagSet::setValue(const Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kBool: {
      bool b = false;
      bool ok = parseBool(value, &b);
      *static_cast<bool*>(f.target) = b;
      return ok ? "" : "parse error";
    }
    case Kind::kInt: {
      int64_t v = 0;
      NumStatus st = parseInt64(value, 0, &v);
      *static_cast<int64_t*>(f.target) = v;
      return st == NumStatus::kOk ? "" : numReason(st);
    }
    case Kind::kUint: {
      uint64_t v = 0;
      NumStatus st = parseUint64(value, 0, &v);
      *static_cast<uint64_t*>(f.target) = v;
      return st == NumStatus::kOk ? "" : numReason(st);
    }
    case Kind::kString:
      *static_cast<std::string*>(f.target) = value;
      return "";
  }
  return "parse error";
}

std::vector<FlagSet::OptionView> FlagSet::options() const {
  // Pointers are sorted rather than the flags, so formal_ keeps its order of definition.
  std::vector<const Flag*> byName;
  for (const Flag& f : formal_) byName.push_back(&f);
  std::sort(byName.begin(), byName.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<OptionView> out;
  for (const Flag* flag : byName) {
    const Flag& f = *flag;
    OptionView v{std::string(f.name), "", std::string(f.usage), ""};
    // A default that is the zero value of its type gets no note: -offset shows none, while -length
    // shows " (default -1)".
    bool zero = false;
    switch (f.kind) {
      case Kind::kBool:
        zero = f.defValue == "false";
        break;
      case Kind::kInt:
        v.valueWord = "int";
        zero = f.defValue == "0";
        break;
      case Kind::kUint:
        v.valueWord = "uint";
        zero = f.defValue == "0";
        break;
      case Kind::kString:
        v.valueWord = "string";
        zero = f.defValue.empty();
        break;
    }
    if (!zero) {
      v.defaultNote = f.kind == Kind::kString ? Sprintf(" (default %q)", f.defValue)
                                              : Sprintf(" (default %v)", f.defValue);
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::string FlagSet::defaultsText() const {
  std::string out;
  for (const OptionView& v : options()) {
    std::string b = "  -" + v.name;
    if (!v.valueWord.empty()) b += " " + v.valueWord;
    // Only a one-letter boolean such as "  -S" fits in four characters and keeps its description
    // on the same line; longer heads put it on the next.
    b += b.size() <= 4 ? "\t" : "\n    \t";
    for (char c : v.usage) {
      if (c == '\n') {
        b += "\n    \t";
      } else {
        b += c;
      }
    }
    out += b + v.defaultNote + '\n';
  }
  return out;
}

std::string FlagSet::usageText() const { return Sprintf("Usage of %s:\n", name_) + defaultsText(); }

// The sink gets the message and the full usage, while the returned error holds the message alone.
Err FlagSet::fail(const std::string& msg) {
  if (out_) out_(msg + "\n" + usageText());
  return newError(msg);
}

// Handles one option and returns true if another may follow. False means either the end of the
// options or a failure; *err tells which.
bool FlagSet::parseOne(Err* err) {
  *err = nullptr;
  if (pos_ >= args_.size()) return false;
  const std::string& s = args_[pos_];
  // A lone "-" or a word without "-" is an operand. pos_ stays on it, so it remains in the list
  // for the caller.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options and is dropped
      ++pos_;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = fail(Sprintf("bad flag syntax: %s", s));
    return false;
  }
  ++pos_;
  bool hasValue = false;
  std::string value;
  // The equals sign cannot be the first character of the name.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    // Split at the first equals sign: "-prefix=a=b" gives the value "a=b", and "-prefix=" an
    // explicit empty value.
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  const Flag* found = find(name);
  if (found == nullptr) {
    // Reached only when the set defines no such option itself, so an own "h" or "help" takes
    // precedence.
    if (name == "help" || name == "h") {
      if (out_) out_(usageText());
      *err = std::make_shared<HelpRequestedError>();
      return false;
    }
    *err = fail(Sprintf("flag provided but not defined: -%s", name));
    return false;
  }
  const Flag& f = *found;
  if (f.kind == Kind::kBool) {
    // A boolean never takes the next argument: "-S false" sets true and leaves "false" as an
    // operand, so switching off needs "-S=false".
    std::string why = setValue(f, hasValue ? value : "true");
    if (!why.empty()) {
      *err = fail(Sprintf("invalid boolean value %q for -%s: %v", value, name, why));
      return false;
    }
  } else {
    // The next argument is taken whatever it looks like, which allows "-length -1"; likewise "-b
    // -v" makes "-v" the value of -b.
    if (!hasValue && pos_ < args_.size()) {
      hasValue = true;
      value = args_[pos_++];
    }
    if (!hasValue) {
      *err = fail(Sprintf("flag needs an argument: -%s", name));
      return false;
    }
    std::string why = setValue(f, value);
    if (!why.empty()) {
      *err = fail(Sprintf("invalid value %q for flag -%s: %v", value, name, why));
      return false;
    }
  }
  // Recorded once even if repeated; the value itself is overwritten each time, so the last one
  // wins.
  if (!isSet(f.name)) actual_.push_back(f.name);
  return true;
}

// Can be called again: position and record of given options start afresh, but the targets keep
// earlier values rather than returning to their defaults.
Err FlagSet::parse(const std::vector<std::string>& arguments) {
  args_ = arguments;
  pos_ = 0;
  actual_.clear();
  Err err;
  while (parseOne(&err)) {
  }
  // Drops what was consumed, so that args_ holds just the operands, or after an error the
  // arguments not yet reached.
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(pos_));
  pos_ = 0;
  return err;
}

}  // namespace bf
