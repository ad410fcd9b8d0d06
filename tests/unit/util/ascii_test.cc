#include "src/util/ascii.h"

#include <string>
#include <string_view>
#include <utility>

#include "gtest/gtest.h"

namespace bf {
namespace {

TEST(AsciiLower, ChangesOnlyAsciiCapitals) {
  EXPECT_EQ(asciiLower("X-Amz-Date: ABC-xyz_09"), "x-amz-date: abc-xyz_09");
  // Bytes of a UTF-8 sequence (here "Ä" and "É") stay as they are.
  EXPECT_EQ(asciiLower("\xC3\x84Name\xC3\x89"), "\xC3\x84name\xC3\x89");
  EXPECT_EQ(asciiLower(std::string_view("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(asciiLower(""), "");
}

TEST(Trim, WhichBytesEachTrimRemoves) {
  struct Case {
    std::string_view in, ascii, blanks;
  };
  const Case cases[] = {
      {"", "", ""},
      {"  \t", "", ""},
      {" a b ", "a b", "a b"},
      {"\r\nkey\r\n", "key", "\r\nkey\r\n"},
      {"\t\v\f value \f", "value", "\v\f value \f"},
      // A no-break space (U+00A0) is not ASCII white space.
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimAsciiSpace(c.in), c.ascii) << '"' << c.in << '"';
    EXPECT_EQ(trimBlanks(c.in), c.blanks) << '"' << c.in << '"';
  }
}

TEST(AsciiHexValue, DigitsOfEitherCaseAndNothingElse) {
  const std::pair<char32_t, int> cases[] = {
      {U'0', 0},  {U'9', 9},   {U'a', 10},      {U'f', 15}, {U'A', 10}, {U'F', 15},
      {U'g', -1}, {U'G', -1},  {U'/', -1},      {U':', -1}, {U'@', -1}, {U'`', -1},
      {U' ', -1}, {U'\0', -1}, {U'\uFF10', -1},  // a full-width zero is no hex digit
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(asciiHexValue(c), want) << static_cast<int>(c);
}

}  // namespace
}  // namespace bf
