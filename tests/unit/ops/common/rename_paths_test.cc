// The new-path rule of rename: where a renamed file's cache path comes from.
#include "src/ops/common/rename_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bf {
namespace {

// Runs renamedPath over a table of cache paths, replacing the final occurrence of the old object
// name with the new one. Occurrences may overlap: in "/fs/aaa", "aa" starts at 4 and 5, and taking
// 5 leaves "/fs/a" plus "x".
TEST(RenamedPath, LastOccurrenceOfTheOldNameIsReplaced) {
  struct Case {
    const char* name;
    const char* path;
    const char* from;
    const char* to;
    // nullopt means that no new path can be derived.
    std::optional<std::string> want;
  } cases[] = {
      {"file", "/fs/cache/dir/a", "dir/a", "dir/b", "/fs/cache/dir/b"},
      {"directory object gets its slash first", "/fs/cache/dir", "dir/", "other/",
       "/fs/cache/other/"},
      {"last occurrence only", "/fs/a/cache/a", "a", "b", "/fs/a/cache/b"},
      {"overlapping occurrences: the one that ends the path", "/fs/aaa", "aa", "x", "/fs/ax"},
      {"name not in the path", "/fs/cache/dir/a", "0-dir/a", "0-dir/b", std::nullopt},
      {"empty name", "/fs/cache/a", "", "b", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renamedPath(c.path, c.from, c.to), c.want) << c.name;
  }
}

}  // namespace
}  // namespace bf
