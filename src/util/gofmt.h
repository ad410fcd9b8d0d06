// Go-style text formatting for every message and log line.
//
// Supported verbs: %v %+v %s %d %q %w and %%, with an optional width and '-' flag (%10d).
// Arguments are text, integers, booleans, doubles and error values (a null error prints
// "<nil>"). Mismatches print Go's markers: "%!v(MISSING)", "%!d(string=x)", "%!(EXTRA ...)".
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "src/errors/error.h"

namespace bf {

// One formatting argument; built implicitly from the supported value kinds.
class FmtArg {
 public:
  enum class Kind { kText, kInt, kUint, kBool, kDouble, kError, kNil };

  FmtArg(const std::string& s) : kind_(Kind::kText), text_(s) {}
  FmtArg(std::string_view s) : kind_(Kind::kText), text_(s) {}
  FmtArg(const char* s) : kind_(Kind::kText), text_(s ? s : "") {}
  FmtArg(bool b) : kind_(Kind::kBool), int_(b) {}
  FmtArg(double d) : kind_(Kind::kDouble), double_(d) {}
  FmtArg(std::nullptr_t) : kind_(Kind::kNil) {}
  FmtArg(const Err& e) : kind_(e ? Kind::kError : Kind::kNil), err_(e) {}
  template <class E, class = std::enable_if_t<std::is_base_of_v<Error, E>>>
  FmtArg(const std::shared_ptr<E>& e) : FmtArg(Err(e)) {}
  template <class I, class = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>>
  FmtArg(I v) {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::kInt;
      int_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kUint;
      uint_ = static_cast<uint64_t>(v);
    }
  }

  Kind kind() const { return kind_; }
  const std::string& textValue() const { return text_; }
  int64_t intValue() const { return int_; }
  uint64_t uintValue() const { return uint_; }
  double doubleValue() const { return double_; }
  const Err& errorValue() const { return err_; }

 private:
  Kind kind_ = Kind::kNil;
  std::string text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double double_ = 0;
  Err err_;
};

// Formats `format` with `args` (Go's fmt.Sprintf rules for the supported verbs).
std::string formatArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return formatArgs(format, std::vector<FmtArg>{FmtArg(args)...});
}

// Go's strconv.Quote: double quotes, escapes for quotes, backslashes and control characters,
// \x for invalid UTF-8 bytes, \u / \U for unprintable characters.
std::string goQuote(std::string_view s);

}  // namespace bf
