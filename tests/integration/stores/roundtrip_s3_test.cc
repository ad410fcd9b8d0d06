// The round trip on S3: the tree of roundtrip_tree.h goes up with "upload" and comes back into a
// fresh directory with "getobjmetats", "lookupts" and "download", all through the stand-in
// helpers. stat, getfattr and getfacl then agree, except for the set-id and sticky bits, which
// the metadata application never restores.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/integration/stores/roundtrip_tree.h"
#include "tests/integration/stores/s3_upload_fixture.h"

namespace bf::itest {
namespace {

class RoundTripS3 : public S3WriteTest {
 protected:
  std::string bucketTag() const override { return "rt"; }
};

TEST_F(RoundTripS3, TreeComesBackEqual) {
  const std::string src = dir_.file("src");
  const std::string dst = dir_.file("dst");
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0);
  const std::vector<TreeEntry> tree = roundTripTree();
  buildTree(dir_, src, tree);

  for (const TreeEntry& e : tree) {
    RunOutput r = upload(objectName(e), src + "/" + e.rel,
                         {"-tagforge", "-blocksize-kib", "5120", "-vm", "1"});
    ASSERT_EQ(r.status, 0) << e.rel << ": " << r.describe();
  }
  auto big = head("d1/f1");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->str("etag").ends_with("-3\"")) << big->str("etag");

  restoreTree([this](const std::string& op, const std::string& name, const std::string& path,
                     const std::vector<std::string>& extra) { return run(op, name, path, extra); },
              dst, tree);
  if (HasFatalFailure()) return;
  expectSameTree(src, dst, tree);
}

}  // namespace
}  // namespace bf::itest
