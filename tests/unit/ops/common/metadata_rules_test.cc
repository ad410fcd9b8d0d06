// Rules of the metadata application: stored mode words, owner ids, sizes, and what debug lines
// may show of metadata values.
#include "src/ops/common/metadata_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <string>

namespace bf {
namespace {

// Pins how stored metadata texts turn into modes, owner ids and sizes, and how metadata is masked
// before it is logged. The three number parsers treat bad input differently: parseStoredMode
// returns an error and leaves the output alone, parseOwnerId falls back to 0 or a clamped limit,
// and parseInt64 returns false. The log tests search the produced text for the secret and also
// check that harmless values stay readable.
TEST(MetaApplyMode, OnlyHighFlagBitsRestoreSetIdAndSticky) {
  struct Case {
    const char* what;
    // Set-ID and sticky bits in their usual places are discarded: 0104755 gives 0755, while bit 23
    // with 0700 gives 04700.
    uint32_t stored;
    mode_t applied;
  };
  const Case cases[] = {
      {"regular 644", S_IFREG | 0644, 0644},
      {"directory 750", S_IFDIR | 0750, 0750},
      {"link 777", S_IFLNK | 0777, 0777},
      {"stored set-user-ID is dropped", S_IFREG | S_ISUID | 0755, 0755},
      {"stored set-group-ID and sticky are dropped", S_IFDIR | S_ISGID | S_ISVTX | 0775, 0775},
      {"bit 23 sets set-user-ID", (1u << 23) | 0700, S_ISUID | 0700},
      {"bit 22 sets set-group-ID", (1u << 22) | 0070, S_ISGID | 0070},
      {"bit 20 sets sticky", (1u << 20) | 0777, S_ISVTX | 0777},
      {"other high bits ignored", 0xFF000000u | (1u << 21) | 0640, 0640},
  };
  for (const auto& c : cases) EXPECT_EQ(modeToApply(c.stored), c.applied) << c.what;
}

// The text is read as decimal even with leading zeros, so "00420" is 420 and not octal 272. 33188
// is 0100644, a regular file with mode 644.
TEST(MetaApplyMode, ParsesUnsigned32BitDecimalOnly) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
    const char* error;
  };
  const Case cases[] = {
      {"33188", true, 33188, ""},
      {"0", true, 0, ""},
      {"00420", true, 420, ""},
      {"4294967295", true, 4294967295u, ""},
      {"4294967296", false, 0, "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"99999999999999999999999", false, 0,
       "strconv.ParseUint: parsing \"99999999999999999999999\": value out of range"},
      {"", false, 0, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"+1", false, 0, "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"-1", false, 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {" 1", false, 0, "strconv.ParseUint: parsing \" 1\": invalid syntax"},
      {"0x1ff", false, 0, "strconv.ParseUint: parsing \"0x1ff\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // 7 is no row's expected value, so it shows both a missing write on success and a stray write
    // on failure.
    uint32_t v = 7;
    Err e = parseStoredMode(c.text, &v);
    if (c.ok) {
      EXPECT_EQ(e, nullptr) << c.text;
      EXPECT_EQ(v, c.value) << c.text;
    } else {
      // Must stop the test here, because the next line dereferences the error.
      ASSERT_NE(e, nullptr) << c.text;
      EXPECT_EQ(e->text(), c.error);
      EXPECT_EQ(v, 7u) << "value changed on failure: " << c.text;
    }
  }
}

// There is no error result, so "abc" and "0" both give 0 and a caller cannot tell them apart.
TEST(MetaApplyOwner, NonNumbersGiveZeroAndOverflowClamps) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    int64_t id;
  };
  const Case cases[] = {
      {"1000", 1000},
      {"+7", 7},
      {"-1", -1},
      {"0", 0},
      {"abc", 0},
      {"", 0},
      {"12a", 0},
      {"-", 0},
      {"99999999999999999999", kMax},
      {"-99999999999999999999", kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(parseOwnerId(c.text), c.id) << c.text;
}

TEST(MetaApplySize, SignedDecimal64) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"1048576", true, 1048576},
      {"+5", true, 5},
      {"-5", true, -5},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"12k", false, 0},
      {"1 ", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(parseInt64(c.text, &v), c.ok) << c.text;
    // The value is compared only after success; what a failed parse leaves in v is not fixed by
    // this test.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(MetaApplyLog, SecretsAndBuffersNeverShown) {
  const std::string secret = "wJiejBTlvKCXP/J8GAMUQ";
  for (const char* n : {"Zelobj.skey", "zelobj.skey"}) {
    EXPECT_EQ(metadataLogValue(n, secret).find(secret), std::string::npos) << n;
  }
  // The attribute buffer may carry the secret attribute in the helper's own encoding.
  const std::string buf = "zelattr1;X;x=zelobj.skey=" + secret;
  for (const char* n : {"Zel-Xattr-Buf", "zel-xattr-buf"}) {
    const std::string shown = metadataLogValue(n, buf);
    EXPECT_EQ(shown.find(secret), std::string::npos) << n;
    // The size stands in for the hidden content: 25 bytes of prefix and 21 of secret make 46.
    EXPECT_NE(shown.find(std::to_string(buf.size())), std::string::npos) << shown;
  }
  // Everything else is shown as it is.
  EXPECT_EQ(metadataLogValue("Zelobj.akey", "AKIAEXAMPLE"), "AKIAEXAMPLE");
  EXPECT_EQ(metadataLogValue("zel-acl", "u::rw-,g::r--,o::---"), "u::rw-,g::r--,o::---");
  EXPECT_EQ(metadataLogValue("Colour", "blue"), "blue");
}

// The last attribute's value begins with the same text as the secret. Masking therefore has to go
// by attribute name; replacing the text wherever it occurs would damage that value.
TEST(MetaApplyLog, SetxattrCommandLineMasksOnlyTheSecretValue) {
  const XattrList attrs = {{"user.colour", "blue"},
                           {"zelobj.skey", "TopSecret42"},
                           {"zelobj.akey", "AKIAEXAMPLE"},
                           {"user.note", "TopSecret42-is-not-a-key-here"}};
  const std::string text = setxattrLogText("/h/tagforge", "/fs/a", attrs);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("/h/tagforge setxattr /fs/a user.colour blue zelobj.skey ", 0), 0u) << text;
  // Searches for name and value together, since the value's text alone legitimately appears under
  // user.note.
  EXPECT_EQ(text.find("zelobj.skey TopSecret42"), std::string::npos) << text;
  EXPECT_NE(text.find("zelobj.akey AKIAEXAMPLE user.note TopSecret42-is-not-a-key-here"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace bf
