// The entry tests' additions to the store fixture ("head" and "lookupts" on either store): a
// cache directory in the scratch directory, command lines for one of its entries, and the
// prefix length (-L) that the entry-creation command lines carry.
#pragma once

#include <string>
#include <vector>

#include "tests/integration/stores/store_ops_fixture.h"

namespace bf::itest {

template <class Base>
class EntriesFixture : public Base {
 protected:
  std::string tag() const override { return "ent"; }

  // The options for object (parent inode 5), extra, and the operation word; the path is the
  // object's entry in the cache (without a trailing slash).
  std::vector<std::string> entryArgs(const std::string& op, const std::string& object,
                                     std::vector<std::string> extra = {},
                                     const std::string& bucket = {}) const {
    std::string path = cache(object);
    if (path.back() == '/') path.pop_back();
    extra.insert(extra.end(), {"-o", object, "-p", path, "-I", "5"});
    return this->args(op, extra, bucket);
  }
  std::string cache(const std::string& rel) const { return this->dir_.file("cache/" + rel); }
  std::string cacheDir() const { return this->dir_.file("cache"); }
  // -L: the length of the cache directory's path and its slash.
  std::string len() const { return std::to_string(cacheDir().size() + 1); }
};

}  // namespace bf::itest
