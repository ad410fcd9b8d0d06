// The round trip on Azure: the tree of roundtrip_tree.h goes up with "upload -az" (metadata in
// the "_" form, links marked "zel_symlink", the large file in three blocks) and comes back into
// a fresh directory with "getobjmetats", "lookupts" and "download", all through the stand-in
// helpers. stat, getfattr and getfacl then agree, except for the set-id and sticky bits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/integration/stores/azure_write_fixture.h"
#include "tests/integration/stores/roundtrip_tree.h"

namespace bf::itest {
namespace {

class RoundTripAzure : public AzureWriteTest {};

TEST_F(RoundTripAzure, TreeComesBackEqual) {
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
  EXPECT_EQ(metaValue(*link, "zel_symlink"), "true");
  EXPECT_TRUE(metaValue(*link, "zel_uid"));

  restoreTree([this](const std::string& op, const std::string& name, const std::string& path,
                     const std::vector<std::string>& extra) { return run(op, name, path, extra); },
              dst, tree);
  if (HasFatalFailure()) return;
  expectSameTree(src, dst, tree);
}

}  // namespace
}  // namespace bf::itest
