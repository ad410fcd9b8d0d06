// MD5: RFC 1321's vectors in one piece and fed in uneven pieces (the way ranges and blocks pass),
// the object starting over after finish(), and the hex and Base64 forms that stores use.
#include "src/util/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace bf {
namespace {

TEST(Md5, PublishedVectorsWholeAndInPieces) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, hex] : cases) {
    EXPECT_EQ(md5Hex(md5Of(text)), hex);
    Md5 m;
    for (size_t at = 0, step = 1; at < text.size(); at += step, step += 2) {
      m.update(std::string_view(text).substr(at, step));
    }
    EXPECT_EQ(md5Hex(m.finish()), hex) << text;
    EXPECT_EQ(md5Hex(m.finish()), "d41d8cd98f00b204e9800998ecf8427e");  // started over
  }
}

TEST(Md5, Base64FormIsTheContentMd5Header) {
  EXPECT_EQ(md5Base64(md5Of("")), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(md5Base64(md5Of("abc")), "kAFQmDzST7DWlj99KOF/cg==");
}

}  // namespace
}  // namespace bf
