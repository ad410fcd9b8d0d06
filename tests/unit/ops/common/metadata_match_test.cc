// The ETag check of "upload -E".
#include "src/ops/common/metadata_match.h"

#include <gtest/gtest.h>

namespace bf {
namespace {

TEST(FileEtagMatch, ContainedInTheStoresEtag) {
  struct Case {
    const char* option;
    const char* object;
    bool match;
  };
  const Case cases[] = {
      {"abc", "\"abc\"", true},   {"abc", "abc", true}, {"abc", "\"abd\"", false},
      {"", "\"abc\"", false},     {"abc", "", false},   {"abc-2", "\"abc-2\"", true},
      {"abc", "\"abc-2\"", true},  // contained anywhere, as the comparison is defined
  };
  for (const Case& c : cases) {
    config cfg;
    cfg.eTag = c.option;
    EXPECT_EQ(fileEtagMatch(cfg, c.object), c.match) << c.option << " vs " << c.object;
  }
}

}  // namespace
}  // namespace bf
