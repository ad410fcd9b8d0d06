#include "src/frontend/request_line.h"

#include <gtest/gtest.h>

namespace bf {
namespace {

using Words = std::vector<std::string>;

struct LineCase {
  const char* name;
  std::string line;
  Words want;
};

TEST(ParseInputString, SplitsWordsCountedValuesAndQuotes) {
  const LineCase cases[] = {
      {"counted values with blanks",
       "17 -b bkt -p 7! /fs/a b -o 3! x y download",
       {"17", "-b", "bkt", "-p", "/fs/a b", "-o", "x y", "download"}},
      {"quoted word with bang",
       "18 -b bkt -o 'it!s' -p /p head",
       {"18", "-b", "bkt", "-o", "it!s", "-p", "/p", "head"}},
      {"percent escape decoded first",
       "19 -b bkt -o %25a -p /p head",
       {"19", "-b", "bkt", "-o", "%a", "-p", "/p", "head"}},
      {"escaped blank separates words", "1 a%20b", {"1", "a", "b"}},
      {"consecutive blanks", "1   a    b", {"1", "a", "b"}},
      {"tabs are ordinary bytes", "1 a\tb", {"1", "a\tb"}},
      {"counted value ends the line exactly", "5 -p 3! a b", {"5", "-p", "a b"}},
      {"counted value of zero length", "5 -p 0!  head", {"5", "-p", "", "head"}},
      {"quoted word at end keeps quotes", "1 'ab'", {"1", "'ab'"}},
      {"quoted word followed by blank loses them", "1 'ab' x", {"1", "ab", "x"}},
      {"quote loses its last byte whatever it is", "1 'abc x", {"1", "ab", "x"}},
      {"bang without marker is ordinary", "1 -b a!b", {"1", "-b", "a!b"}},
      {"marker stays raised across words", "1 -p x 2! ab c", {"1", "-p", "x", "ab", "c"}},
      {"quote lowers the marker", "1 -o 'a 2! xy", {"1", "-o", "", "2!", "xy"}},
      {"non-number count is zero", "1 -p x!  y", {"1", "-p", "", "y"}},
      {"quit as identifier is ordinary", "quit -b x head", {"quit", "-b", "x", "head"}},
      {"all option words raise the marker",
       "1 -to 1! a -prefix 1! b -bprefix 1! c",
       {"1", "-to", "a", "-prefix", "b", "-bprefix", "c"}},
      {"empty line", "", {}},
  };
  for (const auto& c : cases) {
    ParsedRequestLine got = parseInputString(c.line);
    EXPECT_FALSE(got.malformed) << c.name;
    EXPECT_EQ(got.words, c.want) << c.name;
  }
}

TEST(ParseInputString, MalformedLinesKeepTheIdentifier) {
  const LineCase cases[] = {
      {"negative count", "7 -p -3! abc head", {"7", "-p"}},
      {"count past the end", "8 -p 10! abc", {"8", "-p"}},
      {"count with nothing after the bang", "9 -p 0!", {"9", "-p"}},
      {"lone quote", "10 ' head", {"10"}},
      {"lone quote first", "' head", {}},
  };
  for (const auto& c : cases) {
    ParsedRequestLine got = parseInputString(c.line);
    EXPECT_TRUE(got.malformed) << c.name;
    EXPECT_EQ(got.words, c.want) << c.name;
  }
}

TEST(ParseInputString, IdentifierWithControlBytesLeavesNoWords) {
  // The identifier is written into the answer line; a control byte (decoded or raw) there could
  // forge an answer, so the line is malformed and keeps no identifier.
  const LineCase cases[] = {
      {"encoded line feed", "1%0A99 version", {}},
      {"encoded carriage return", "1%0D version", {}},
      {"encoded tab", "1%09x version", {}},
      {"raw tab", "1\tx version", {}},
      {"delete", "1%7F version", {}},
      {"first byte", "%01 version", {}},
      {"one word only", "1%0A99", {}},
      {"also when the rest is malformed", "1%0A99 -p -3! x", {}},
  };
  for (const auto& c : cases) {
    ParsedRequestLine got = parseInputString(c.line);
    EXPECT_TRUE(got.malformed) << c.name;
    EXPECT_EQ(got.words, c.want) << c.name;
  }
  // Control bytes in the other words are the request's business.
  ParsedRequestLine got = parseInputString("7 -o a%0Ab head");
  EXPECT_FALSE(got.malformed);
  EXPECT_EQ(got.words, (Words{"7", "-o", "a\nb", "head"}));
}

TEST(ParseInputString, InvalidUtf8BecomesReplacementCharacter) {
  ParsedRequestLine got = parseInputString("1 a\xff");
  ASSERT_EQ(got.words.size(), 2u);
  EXPECT_EQ(got.words[1], "a\xef\xbf\xbd");
}

TEST(TrimSpace, RemovesAsciiAndUnicodeSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  quit \r\n", "quit"},
      {"\t\v\fquit", "quit"},
      {"\xc2\xa0quit\xe3\x80\x80", "quit"},
      {"\xe2\x80\x83x y\xc2\x85", "x y"},
      {"   ", ""},
      {"a\xc2", "a\xc2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << in;
}

}  // namespace
}  // namespace bf
