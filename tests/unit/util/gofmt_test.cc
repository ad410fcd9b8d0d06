/*
 * Compares Sprintf and goQuote with the text Go's fmt and strconv produce, including the markers
 * Go prints in place of failing when verbs and arguments do not fit.
 */
#include "src/util/gofmt.h"

#include <gtest/gtest.h>

#include "src/errors/error.h"

namespace bf {
namespace {

struct FmtCase {
  const char* name;
  std::string got;
  std::string want;
};

TEST(GoFormat, EachVerbAndItsMisuseAsGoPrintsThem) {
  Err none;
  // Each got is computed while the table is built, before the first comparison. The largest
  // uint64_t would print as -1 if it passed through a signed type.
  const FmtCase cases[] = {
      {"v text", Sprintf("a %v b", "x"), "a x b"},
      {"v int", Sprintf("%v", -42), "-42"},
      {"v uint", Sprintf("%v", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {"v bool", Sprintf("%v %v", true, false), "true false"},
      {"v nil error", Sprintf("%v", none), "<nil>"},
      {"v error", Sprintf("%v", newError("boom")), "boom"},
      {"+v", Sprintf("%+v", 7), "7"},
      {"s", Sprintf("%s!", "hi"), "hi!"},
      {"d", Sprintf("%d", int64_t{-9}), "-9"},
      {"10d", Sprintf("[%10d]", 123), "[       123]"},
      {"-10d", Sprintf("[%-5d]", 1), "[1    ]"},
      {"w", Sprintf("x: %w", newError("inner")), "x: inner"},
      {"percent", Sprintf("100%% %v", 1), "100% 1"},
      {"missing", Sprintf("%v %v", 1), "1 %!v(MISSING)"},
      {"extra", Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {"bad d", Sprintf("%d", "x"), "%!d(string=x)"},
      {"q", Sprintf("%q", "a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(GoFormat, QuoteFollowsGoRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"\a\b\f\r\v", "\"\\a\\b\\f\\r\\v\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(goQuote(in), want) << in;
}

// A percent sign at the very end has no verb at all, which gives NOVERB and not MISSING.
TEST(GoFormat, NoArgumentsKeepsPercentSigns) {
  // Callers that log a message without arguments pass it through unformatted; the formatter
  // itself treats a lone verb without an argument as missing.
  EXPECT_EQ(Sprintf("50%"), "50%!(NOVERB)");
}

}  // namespace
}  // namespace bf
