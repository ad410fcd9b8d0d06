/*
 * Checks how a command word becomes an operation number and how a config is printed as text
 * without its keys.
 */
#include "src/request/config.h"

#include <gtest/gtest.h>

#include <string>

#include "src/request/operations.h"

namespace bf {
namespace {

// Known words map to 1 through 19 and 0 means no match. Matching is exact: another case, a
// trailing space, an underscore for a hyphen or a mere beginning such as "lookup" gives 0.
TEST(OperationByStringTest, MapsEveryWordExactly) {
  const struct {
    const char* word;
    int want;
  } cases[] = {
      {"help", 1},          {"version", 2},   {"download", 3},      {"upload", 4},
      {"delete", 5},        {"list", 6},      {"listv2", 7},        {"head", 8},
      {"bcreate", 9},       {"bdelete", 10},  {"rename", 11},       {"replace", 12},
      {"copy", 13},         {"lookupts", 14}, {"getobjmetats", 15}, {"showinfo", 16},
      {"upload-attrs", 17}, {"blookup", 18},  {"downloadall", 19},  {"", 0},
      {"Help", 0},          {"download ", 0}, {"upload_attrs", 0},  {"lookup", 0},
      {"-daemon", 0},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(operationByString(tc.word), tc.want) << tc.word;
  }
}

TEST(RenderConfigTest, ShowsFieldsInDeclarationOrderAndNeverTheKeys) {
  config c{};
  c.keyInfo = std::make_shared<keyinfo>(keyinfo{"AKIDQ1", "SECRETQ1", "TOKENQ1"});
  c.elogInfo = std::make_shared<ErrorLogInfo>();
  c.bucketName = "F01";
  c.endPoint = "F02";
  c.region = "F03";
  c.objectName = "F08";
  c.targetObjectName = "F09";
  c.filePath = "F10";
  c.ifModifiedSinceStr = "F14";
  c.prefix = "F17";
  c.delimiter = "F18";
  c.mode = "F28";
  c.blockUID = "F29";
  c.eTag = "F30";
  c.bprefix = "F33";
  c.listFile = "F35";
  c.fsetPath = "F49";
  c.fileSize = 987654;
  const std::string text = renderConfig(c);
  // The comparison stops at 0x because a pointer's address follows, which varies between runs.
  EXPECT_EQ(text.rfind("&{F01 F02 F03 false false false 0x", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(" false 987654 <nil>}")) << text;
  // Starting at 0 works because "&{" precedes the first field, so F01 is found at position 2.
  size_t last = 0;
  for (const char* tok : {"F01", "F02", "F03", "F08", "F09", "F10", "F14", "F17", "F18", "F28",
                          "F29", "F30", "F33", "F35", "F49", "987654"}) {
    size_t at = text.find(tok);
    // Must stop here: npos is the largest size_t, so it would pass the order check and then fail
    // every later token.
    ASSERT_NE(at, std::string::npos) << tok;
    EXPECT_GT(at, last) << tok;
    last = at;
  }
  for (const char* secret : {"AKIDQ1", "SECRETQ1", "TOKENQ1"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace bf
