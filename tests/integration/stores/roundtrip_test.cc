// The round trip on both stores: the tree of roundtrip_tree.h goes up with "upload -tagforge"
// (metadata in the store's names, links marked, the large file in three 5 MiB parts or blocks)
// and comes back into a fresh directory with "getobjmetats", "lookupts" and "download", all
// through the stand-in helpers. stat, getfattr and getfacl then agree, except for the set-id and
// sticky bits, which the metadata application never restores.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/integration/stores/roundtrip_tree.h"
#include "tests/integration/stores/store_ops_fixture.h"

namespace bf::itest {
namespace {

class RoundTrip : public StoreParamTest {
 protected:
  std::string tag() const override { return "rt"; }
};

TEST_P(RoundTrip, TreeComesBackEqual) {
  const std::string src = dir_.file("src");
  const std::string dst = dir_.file("dst");
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0);
  const std::vector<TreeEntry> tree = roundTripTree();
  buildTree(dir_, src, tree);

  for (const TreeEntry& e : tree) {
    RunOutput r = run("upload", objectName(e), src + "/" + e.rel,
                      {"-tagforge", "-blocksize-kib", "5120", "-vm", "1"});
    ASSERT_EQ(r.status, 0) << e.rel << ": " << r.describe();
  }
  auto link = props("l1");
  ASSERT_TRUE(link);
  EXPECT_EQ(metaValue(*link, "zel-symlink"), "true");
  EXPECT_TRUE(metaValue(*link, "zel-uid"));
  // An S3 object's ETag shows the number of parts it went up in.
  if (!store().az) {
    auto big = props("d1/f1");
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->str("etag").ends_with("-3\"")) << big->str("etag");
  }

  restoreTree([this](const std::string& op, const std::string& name, const std::string& path,
                     const std::vector<std::string>& extra) { return run(op, name, path, extra); },
              dst, tree);
  if (HasFatalFailure()) return;
  expectSameTree(src, dst, tree);
}

BF_INSTANTIATE_ON_BOTH_STORES(RoundTrip);

}  // namespace
}  // namespace bf::itest
