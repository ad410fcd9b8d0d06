#include "src/frontend/flag_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace bf {
namespace {

using Args = std::vector<std::string>;

// The variables of a small option set used by the syntax tests.
struct Vals {
  bool v = false;
  bool flag = false;
  int64_t n = 0;
  int64_t neg = 0;
  uint64_t u = 0;
  std::string s;
};

// Option list of the small set, written out by hand from the format rules.
const char kSmallUsage[] =
    "Usage of prog:\n"
    "  -flag\n"
    "    \ta flag\n"
    "  -n int\n"
    "    \ta number\n"
    "  -neg int\n"
    "    \ta negative default (default -1)\n"
    "  -s string\n"
    "    \ta text (default \"x\")\n"
    "  -u uint\n"
    "    \tan unsigned number\n"
    "  -v\tverbose\n";

struct SmallSet {
  Vals vals;
  std::string out;
  FlagSet fs{"prog", [this](const std::string& t) { out += t; }};
  SmallSet() {
    fs.boolVar(&vals.v, "v", false, "verbose");
    fs.boolVar(&vals.flag, "flag", false, "a flag");
    fs.intVar(&vals.n, "n", 0, "a number");
    fs.intVar(&vals.neg, "neg", -1, "a negative default");
    fs.uintVar(&vals.u, "u", 0, "an unsigned number");
    fs.stringVar(&vals.s, "s", "x", "a text");
  }
};

TEST(FlagSetTest, ParsesOptionsAndStopsWhereTheOptionsEnd) {
  struct Case {
    Args args;
    Vals want;
    Args rest;
  };
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const uint64_t kUMax = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {{}, {false, false, 0, -1, 0, "x"}, {}},
      {{"-v"}, {true, false, 0, -1, 0, "x"}, {}},
      {{"--v", "--flag"}, {true, true, 0, -1, 0, "x"}, {}},
      {{"-n", "5", "op"}, {false, false, 5, -1, 0, "x"}, {"op"}},
      {{"-n=5"}, {false, false, 5, -1, 0, "x"}, {}},
      {{"--n=-5"}, {false, false, -5, -1, 0, "x"}, {}},
      {{"-neg", "0"}, {false, false, 0, 0, 0, "x"}, {}},
      // A non-flag option takes the next argument whatever it looks like.
      {{"-s", "-v"}, {false, false, 0, -1, 0, "-v"}, {}},
      {{"-s", "--"}, {false, false, 0, -1, 0, "--"}, {}},
      {{"-s="}, {false, false, 0, -1, 0, ""}, {}},
      {{"-s=a=b"}, {false, false, 0, -1, 0, "a=b"}, {}},
      {{"-s", "a b"}, {false, false, 0, -1, 0, "a b"}, {}},
      // Later repetitions win, flags included.
      {{"-n", "1", "-n", "2"}, {false, false, 2, -1, 0, "x"}, {}},
      {{"-v", "-v=false"}, {false, false, 0, -1, 0, "x"}, {}},
      // "--" ends the options and is dropped; a lone "-" and a word end them and stay.
      {{"-v", "--", "-n", "5"}, {true, false, 0, -1, 0, "x"}, {"-n", "5"}},
      {{"-v", "-", "-n", "5"}, {true, false, 0, -1, 0, "x"}, {"-", "-n", "5"}},
      {{"op", "-v"}, {false, false, 0, -1, 0, "x"}, {"op", "-v"}},
      {{"-v", "a", "b"}, {true, false, 0, -1, 0, "x"}, {"a", "b"}},
      // Integer syntax: signs and base prefixes.
      {{"-n", "+7"}, {false, false, 7, -1, 0, "x"}, {}},
      {{"-n", "0x1F"}, {false, false, 31, -1, 0, "x"}, {}},
      {{"-n", "0X1f"}, {false, false, 31, -1, 0, "x"}, {}},
      {{"-n", "-0x10"}, {false, false, -16, -1, 0, "x"}, {}},
      {{"-n", "0b101"}, {false, false, 5, -1, 0, "x"}, {}},
      {{"-n", "0B11"}, {false, false, 3, -1, 0, "x"}, {}},
      {{"-n", "0o17"}, {false, false, 15, -1, 0, "x"}, {}},
      {{"-n", "0O17"}, {false, false, 15, -1, 0, "x"}, {}},
      {{"-n", "010"}, {false, false, 8, -1, 0, "x"}, {}},
      {{"-n", "0"}, {false, false, 0, -1, 0, "x"}, {}},
      {{"-n", "1_000"}, {false, false, 1000, -1, 0, "x"}, {}},
      {{"-n", "0x_1F"}, {false, false, 31, -1, 0, "x"}, {}},
      {{"-n", "9223372036854775807"},
       {false, false, std::numeric_limits<int64_t>::max(), -1, 0, "x"},
       {}},
      {{"-n", "-9223372036854775808"}, {false, false, kMin, -1, 0, "x"}, {}},
      {{"-u", "18446744073709551615"}, {false, false, 0, -1, kUMax, "x"}, {}},
      {{"-u", "0xff"}, {false, false, 0, -1, 255, "x"}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    SmallSet set;
    ASSERT_EQ(set.fs.parse(tc.args), nullptr);
    EXPECT_EQ(set.vals.v, tc.want.v);
    EXPECT_EQ(set.vals.flag, tc.want.flag);
    EXPECT_EQ(set.vals.n, tc.want.n);
    EXPECT_EQ(set.vals.neg, tc.want.neg);
    EXPECT_EQ(set.vals.u, tc.want.u);
    EXPECT_EQ(set.vals.s, tc.want.s);
    EXPECT_EQ(set.fs.args(), tc.rest);
    EXPECT_EQ(set.out, "");
  }
}

TEST(FlagSetTest, AcceptsEverySpellingOfAnExplicitBoolean) {
  const struct {
    const char* text;
    bool want;
  } cases[] = {{"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
               {"true", true}, {"True", true},   {"0", false},     {"f", false},
               {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    SmallSet set;
    set.vals.v = !tc.want;
    ASSERT_EQ(set.fs.parse({std::string("-v=") + tc.text}), nullptr);
    EXPECT_EQ(set.vals.v, tc.want);
  }
}

TEST(FlagSetTest, RecordsWhichOptionsWereGiven) {
  SmallSet set;
  ASSERT_EQ(set.fs.parse({"-neg", "-1", "-v=false", "op", "-n", "3"}), nullptr);
  EXPECT_TRUE(set.fs.isSet("neg"));
  EXPECT_TRUE(set.fs.isSet("v"));
  EXPECT_FALSE(set.fs.isSet("n"));  // after the operation word: not an option
  EXPECT_FALSE(set.fs.isSet("s"));
}

TEST(FlagSetTest, ReportsEachParseErrorWithTheUsage) {
  struct Case {
    Args args;
    std::string line;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-V"}, "flag provided but not defined: -V"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-v", "-s"}, "flag needs an argument: -s"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-n", "0x"}, "invalid value \"0x\" for flag -n: parse error"},
      {{"-n", "0b2"}, "invalid value \"0b2\" for flag -n: parse error"},
      {{"-n", "1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {{"-n", "+-1"}, "invalid value \"+-1\" for flag -n: parse error"},
      {{"-n", " 1"}, "invalid value \" 1\" for flag -n: parse error"},
      {{"-n", "1__0"}, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-n", "_1"}, "invalid value \"_1\" for flag -n: parse error"},
      {{"-n", "1_"}, "invalid value \"1_\" for flag -n: parse error"},
      {{"-n", "a\"\tb"}, "invalid value \"a\\\"\\tb\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -n: value out of range"},
      {{"-n", "0x10000000000000000"},
       "invalid value \"0x10000000000000000\" for flag -n: value out of range"},
      {{"-u", "-1"}, "invalid value \"-1\" for flag -u: parse error"},
      {{"-u", "+1"}, "invalid value \"+1\" for flag -u: parse error"},
      {{"-u", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -u: value out of range"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"-v=tRUE"}, "invalid boolean value \"tRUE\" for -v: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "bad flag syntax: -=v"},
      {{"--=v"}, "bad flag syntax: --=v"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    SmallSet set;
    Err err = set.fs.parse(tc.args);
    ASSERT_NE(err, nullptr);
    EXPECT_FALSE(isHelpRequested(err));
    EXPECT_EQ(err->text(), tc.line);
    EXPECT_EQ(set.out, tc.line + "\n" + kSmallUsage);
  }
}

TEST(FlagSetTest, HelpOptionsPrintTheUsageAndAskForHelp) {
  const Args cases[] = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-h=x"}, {"-v", "-help"}, {"-s", "a", "-h", "-x"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    SmallSet set;
    Err err = set.fs.parse(args);
    EXPECT_TRUE(isHelpRequested(err));
    EXPECT_EQ(set.out, kSmallUsage);
  }
  // After the options have ended, -h is only a positional argument.
  SmallSet set;
  EXPECT_EQ(set.fs.parse({"op", "-h"}), nullptr);
  EXPECT_EQ(set.out, "");
}

TEST(FlagSetTest, OptionListFollowsTheFormatRules) {
  std::string out;
  FlagSet fs("x", [&](const std::string& t) { out += t; });
  bool b1 = false, b2 = false, b3 = false;
  int64_t i = 0;
  std::string q;
  fs.boolVar(&b1, "B", true, "upper case first");
  fs.boolVar(&b2, "yy", false, "two\nlines");
  fs.boolVar(&b3, "a-b", false, "dash sorts before letters");
  fs.intVar(&i, "ab", 0, "plain");
  fs.stringVar(&q, "q", "a\"b\n", "quoted default");
  EXPECT_EQ(fs.defaultsText(),
            "  -B\tupper case first (default true)\n"
            "  -a-b\n    \tdash sorts before letters\n"
            "  -ab int\n    \tplain\n"
            "  -q string\n    \tquoted default (default \"a\\\"b\\n\")\n"
            "  -yy\n    \ttwo\n    \tlines\n");
}

TEST(NumberParseTest, DecimalOnlyBaseRejectsPrefixesAndUnderscores) {
  const struct {
    const char* text;
    NumStatus st;
    int64_t want;
  } cases[] = {
      {"250", NumStatus::kOk, 250},
      {"-5", NumStatus::kOk, -5},
      {"+5", NumStatus::kOk, 5},
      {"010", NumStatus::kOk, 10},
      {"0x10", NumStatus::kSyntax, 0},
      {"1_000", NumStatus::kSyntax, 0},
      {"", NumStatus::kSyntax, 0},
      {"99999999999999999999", NumStatus::kRange, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    int64_t v = 1;
    EXPECT_EQ(parseInt64(tc.text, 10, &v), tc.st);
    EXPECT_EQ(v, tc.want);
  }
}

}  // namespace
}  // namespace bf
