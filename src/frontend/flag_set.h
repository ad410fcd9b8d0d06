// FlagSet: a command-line option parser with the syntax, messages and option-list format of
// Go's flag package, which the caching feature's request lines are written for.
//
// Syntax: options start with one or two dashes; "-name=value" attaches a value; a non-flag option
// otherwise takes the next argument, whatever it looks like; a flag (bool) takes no separate value
// but accepts "=true"/"=false" and the other spellings of strconv.ParseBool; "--" alone, a lone
// "-" and the first argument without a leading dash end the options. Integers accept a sign and
// the base prefixes 0x, 0b, 0o and a leading 0 (octal); unsigned integers take no sign. A later
// repetition wins. -h, -help, --h and --help (when not defined) print the usage and give a
// HelpRequestedError.
//
// Every text that the parser prints (error line, "Usage of <name>:" and the option list) goes to
// the TextSink given at construction, as one call per message, so that concurrent requests
// writing to standard error do not interleave inside one message.
//
// Ownership: the set stores raw pointers to the variables that the options fill, and the names
// and usage texts by address (string literals): all must outlive the set. Defining the options
// thus costs no allocation per option, which matters because every request of the request
// server defines the whole set afresh. Not thread-safe; one set per parse.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/errors/error.h"

namespace bf {

// Receives whole texts (possibly several lines each).
using TextSink = std::function<void(const std::string&)>;

// A sink that writes each text to standard error (fd 2) with as few write calls as possible.
TextSink stderrSink();

// The result of parsing when -h or -help was given: the usage has been printed.
class HelpRequestedError : public Error {
 public:
  std::string text() const override { return "flag: help requested"; }
};

// True when e is (or wraps) the help-requested result.
bool isHelpRequested(const Err& e);

// Outcome of a number conversion, like strconv's syntax and range errors.
enum class NumStatus { kOk, kSyntax, kRange };

// strconv.ParseUint(s, base, 64) for base 0 (prefixes, underscores between digits) or 2..36.
NumStatus parseUint64(std::string_view s, int base, uint64_t* out);
// strconv.ParseInt(s, base, 64): an optional sign, then as parseUint64.
NumStatus parseInt64(std::string_view s, int base, int64_t* out);

class FlagSet {
 public:
  FlagSet(std::string name, TextSink out);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defining an option sets the target to the default at once. Names must be unique.
  void boolVar(bool* target, const char* name, bool def, const char* usage);
  void intVar(int64_t* target, const char* name, int64_t def, const char* usage);
  void uintVar(uint64_t* target, const char* name, uint64_t def, const char* usage);
  void stringVar(std::string* target, const char* name, std::string def, const char* usage);

  // Parses the argument list. Returns null on success, a HelpRequestedError after printing the
  // usage for -h/-help, or an error whose text is the printed message line for a parse error.
  Err parse(const std::vector<std::string>& arguments);

  // The arguments left after the options.
  const std::vector<std::string>& args() const { return args_; }
  // Whether the option was given in the parsed list.
  bool isSet(std::string_view name) const;

  const std::string& name() const { return name_; }

  // One option as the option list shows it.
  struct OptionView {
    std::string name;
    std::string valueWord;  // "" for a flag, else "int", "uint" or "string"
    std::string usage;
    std::string defaultNote;  // " (default ...)" as printed, "" for the zero value
  };
  // Every option in byte order of the names: what defaultsText prints, and what other texts
  // listing the options (the manual page) are made from.
  std::vector<OptionView> options() const;
  // The option list: one entry per option in byte order of the names.
  std::string defaultsText() const;
  // "Usage of <name>:\n" followed by the option list.
  std::string usageText() const;

 private:
  enum class Kind { kBool, kInt, kUint, kString };
  static constexpr size_t kExpectedOptions = 64;
  struct Flag {
    Kind kind;
    std::string_view name;
    std::string_view usage;
    std::string defValue;  // the default in its text form
    void* target;
  };

  void define(Kind kind, void* target, const char* name, std::string defValue, const char* usage);
  // The option of that name; null when none is defined.
  const Flag* find(std::string_view name) const;
  // Parses one option at the front of the remaining list. Returns true when an option was
  // consumed; false with a null *err when the options ended.
  bool parseOne(Err* err);
  Err fail(const std::string& msg);
  // Sets the option from text; the returned text is "" on success, else the reason.
  static std::string setValue(const Flag& f, const std::string& value);

  std::string name_;
  TextSink out_;
  std::vector<Flag> formal_;              // in the order of definition
  std::vector<std::string_view> actual_;  // names of the options given, each once
  std::vector<std::string> args_;         // during a parse: the whole list; after: what is left
  size_t pos_ = 0;                        // during a parse: the next argument to look at
};

}  // namespace bf
