#include "src/util/percent.h"

#include <gtest/gtest.h>

#include <string>

namespace bf {
namespace {

using namespace std::string_literals;

struct CodecCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(PercentEncode, OnlyPercentAndLineFeedAreEncodedAndBadUtf8Replaced) {
  const CodecCase cases[] = {
      {"plain", "abc/def.txt", "abc/def.txt"},
      {"empty", "", ""},
      {"percent and line feed", "a%b\nc", "a%25b%0Ac"},
      {"only the two characters", "%\n%%", "%25%0A%25%25"},
      {"carriage return, tab, blank, plus kept", "a\r\t +", "a\r\t +"},
      {"valid UTF-8 kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"invalid byte",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated sequence", "\xC3", "\xEF\xBF\xBD"},
      {"overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"NUL kept", "a\0b"s, "a\0b"s},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in), c.want) << c.name;
}

TEST(PercentDecode, WellFormedEscapesBecomeUtf8AndOthersStay) {
  const CodecCase cases[] = {
      {"plain", "abc", "abc"},
      {"encoded pair", "a%25b%0Ac", "a%b\nc"},
      {"lower-case digits", "%0a%2f", "\n/"},
      {"blank", "a%20b", "a b"},
      {"letter", "%41%42", "AB"},
      {"code above 127 as UTF-8", "%E9", "\xC3\xA9"},
      {"code 255", "%ff", "\xC3\xBF"},
      {"code 0", "a%00b", "a\0b"s},
      {"short at end", "ab%2", "ab%2"},
      {"lone percent", "%", "%"},
      {"percent at end", "ab%", "ab%"},
      {"not hex", "%zz", "%zz"},
      {"half hex", "%4g%g4", "%4g%g4"},
      {"bad escape then good", "%%41", "%A"},
      {"decoded percent is not decoded again", "%2541", "%41"},
      {"NUL after percent",
       "%\0"
       "41"s,
       "%\0"
       "41"s},
      {"multi-byte character after percent",
       "%\xC3\xA9"
       "1",
       "%\xC3\xA9"
       "1"},
      {"invalid byte", "\xFF%41",
       "\xEF\xBF\xBD"
       "A"},
      {"invalid byte after percent counts as one character",
       "%\xFF"
       "41",
       "%\xEF\xBF\xBD"
       "41"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in), c.want) << c.name;
}

TEST(PercentCodec, DecodeInvertsEncodeForValidUtf8) {
  const std::string inputs[] = {
      "",
      "%",
      "\n",
      "100% sure\nnext line",
      "%25 literally",
      "%0A%0a",
      "caf\xC3\xA9%\n\xE2\x82\xAC",
      std::string("nul\0inside%", 11),
  };
  for (const auto& in : inputs) EXPECT_EQ(PercentDecode(PercentEncode(in)), in) << in;
}

}  // namespace
}  // namespace bf
