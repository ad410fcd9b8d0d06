// The new-path rule of rename: where a renamed file's cache path comes from.
#include "src/ops/common/rename_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bf {
namespace {

// renamedPath replaces the last place where the old name occurs, even when occurrences overlap: in
// /fs/aaa the last aa starts at index 5, so the prefix /fs/a is kept and x appended, giving
// /fs/ax, where a left-to-right search without overlap would give /fs/xa. /fs/cache/dir contains
// dir/ only once a slash is appended, which is why that row needs its slash first.
TEST(RenamedPath, LastOccurrenceOfTheOldNameIsReplaced) {
  struct Case {
    const char* name;
    const char* path;
    const char* from;
    const char* to;
    // Empty when no new path can be derived, because the old name is empty or does not occur in
    // the path.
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

// The kind rule that keeps fresh metadata and stamps away from entries of another kind: the link
// marker counts by its presence (as the lookups count it), in either store's spelling.
TEST(EntryFitsObject, KindAndSize) {
  // The kind passed in is a bare S_IF type value, so the S_IS macros can test it directly; st_mode
  // and the snapshot's own kind are both derived from it and so agree.
  auto snapshotOf = [](mode_t kind, off_t size) {
    EntrySnapshot e;
    e.st.st_mode = kind | 0644;
    e.st.st_size = size;
    e.kind = S_ISREG(kind)   ? EntryKind::kFile
             : S_ISLNK(kind) ? EntryKind::kLink
             : S_ISDIR(kind) ? EntryKind::kDirectory
                             : EntryKind::kOther;
    return e;
  };
  auto objectOf = [](int64_t size, std::vector<std::pair<std::string, std::string>> md) {
    ObjectVersion v;
    v.size = size;
    for (auto& [k, val] : md) v.metadata[k] = val;
    return v;
  };
  struct Case {
    const char* name;
    EntrySnapshot entry;
    ObjectVersion object;
    // With this set the sizes need not agree: a directory of size 0 fits an object of 16 bytes,
    // while a regular file of exactly 16 does not.
    bool dirObject;
    // With this set, a file of 4 bytes fits an object of 5, which the same pair without it does
    // not.
    bool anySize;
    bool fits;
  } cases[] = {
      {"file of the object's size", snapshotOf(S_IFREG, 5), objectOf(5, {}), false, false, true},
      {"file of another size", snapshotOf(S_IFREG, 4), objectOf(5, {}), false, false, false},
      {"another size, kind only", snapshotOf(S_IFREG, 4), objectOf(5, {}), false, true, true},
      {"link for a link object", snapshotOf(S_IFLNK, 3), objectOf(3, {{"Zel-Symlink", "true"}}),
       false, false, true},
      {"marker of any value", snapshotOf(S_IFLNK, 3), objectOf(3, {{"Zel-Symlink", "1"}}), false,
       false, true},
      {"Azure spelling", snapshotOf(S_IFLNK, 3), objectOf(3, {{"zel_symlink", "yes"}}), false,
       false, true},
      {"file for a link object", snapshotOf(S_IFREG, 3), objectOf(3, {{"zel-symlink", "x"}}), false,
       false, false},
      {"directory for a directory object", snapshotOf(S_IFDIR, 0), objectOf(16, {}), true, false,
       true},
      {"file for a directory object", snapshotOf(S_IFREG, 16), objectOf(16, {}), true, false,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entryFitsObject(c.entry, c.object, c.dirObject, c.anySize), c.fits) << c.name;
  }
}

}  // namespace
}  // namespace bf
