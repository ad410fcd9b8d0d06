// The content-check setting's values: only "off" turns checks off; unknown text is refused.
#include "src/platform/content_checks.h"

#include <gtest/gtest.h>

namespace bf {
namespace {

TEST(ContentChecksSetting, Values) {
  EXPECT_EQ(parseContentChecks(nullptr), true);
  EXPECT_EQ(parseContentChecks("on"), true);
  EXPECT_EQ(parseContentChecks("off"), false);
  for (const char* bad : {"", "OFF", "0", "false", "of"}) {
    EXPECT_EQ(parseContentChecks(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace bf
