// Base64: the RFC 4648 vectors both ways, binary bytes, and the strict decoder's refusals.
#include "src/util/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bf {
namespace {

// The last pair needs its explicit length of 3, or the string would end at the zero byte. Its
// encoding also uses both "/" and "+".
TEST(Base64, RoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& [raw, enc] : cases) {
    EXPECT_EQ(base64Encode(raw), enc);
    std::vector<uint8_t> back;
    ASSERT_TRUE(base64Decode(enc, &back));
    EXPECT_EQ(std::string(back.begin(), back.end()), raw);
  }
}

// "AB==" has correct length and padding but is refused because B leaves a nonzero bit beyond the
// single decoded byte.
TEST(Base64, DecoderRefusesMalformedText) {
  for (const char* text : {"AAA", "A===", "AA=A", "AB==", "AAAA\nAAAA", "not base64!"}) {
    std::vector<uint8_t> out;
    EXPECT_FALSE(base64Decode(text, &out)) << text;
  }
}

}  // namespace
}  // namespace bf
