// The program's side of the helper contract against the stand-ins: the helper runner's
// outcomes and the attribute collectors reading real files through nodeforge and tagforge.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "src/errors/system_errors.h"
#include "src/fsside/attr_collectors.h"
#include "src/fsside/helper_commands.h"
#include "src/fsside/metadata_schema.h"
#include "src/platform/proc/run.h"
#include "tests/integration/support/itest.h"
#include "tests/support/scoped_env.h"

namespace bf {
namespace {

// Points BLOBFERRY_HELPER_DIR at a directory until the next use() or the fixture's end, when
// the variable is as it was before.
class HelperDir : public ::testing::Test {
 protected:
  void use(const std::string& dir) {
    helperDir_.reset();
    helperDir_.emplace("BLOBFERRY_HELPER_DIR", dir);
  }
  itest::TempDir tmp_;

 private:
  std::optional<testutil::ScopedEnv> helperDir_;
};

TEST_F(HelperDir, RunOutcomesOfTheStandIns) {
  use(itest::helpersDir());
  const std::string link = tmp_.file("l");
  ASSERT_EQ(symlink("t", link.c_str()), 0);

  RunRequest req;
  req.path = helperPath(kNodeforge);
  req.args = aclReadArgs(link);
  Err e = runCommand(req);
  auto* run = findAs<HelperRunError>(e);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->kind(), HelperRunError::Kind::kExited);
  EXPECT_EQ(run->exitStatus(), 7);

  use(tmp_.file("nowhere"));
  req.path = helperPath(kNodeforge);
  e = runCommand(req);
  run = findAs<HelperRunError>(e);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->kind(), HelperRunError::Kind::kStartFailed);
  EXPECT_FALSE(run->ran());
}

TEST_F(HelperDir, CollectorsReadRealAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for trusted.* attributes";
  use(itest::helpersDir());
  const std::string f = tmp_.write("f", "payload");
  auto set = [&](const char* n, const std::string& v) {
    ASSERT_EQ(lsetxattr(f.c_str(), n, v.data(), v.size(), 0), 0) << n;
  };
  set("user.Colour", "red");
  set("user.Zel-BlockUID", "shadow");
  set("trusted.zel.blockuid", "b-9");
  set("security.whatever", "s");

  // Attribute buffer form: a short buffer travels inline.
  CollectParams p;
  p.filePath = f;
  p.tagforge = true;
  meta::MetadataMap m;
  std::optional<std::string> large;
  ASSERT_EQ(getExtAttrs(p, &m, &large), nullptr);
  ASSERT_EQ(m.count(meta::kXattrBuf), 1u);
  EXPECT_FALSE(large.has_value());
  EXPECT_NE(m[meta::kXattrBuf].find("zel.blockuid"), std::string::npos);

  // A large attribute makes the buffer go to the metadata object.
  set("user.big", std::string(2000, 'z'));
  ASSERT_EQ(getExtAttrs(p, &m, &large), nullptr);
  EXPECT_EQ(m, (meta::MetadataMap{{"zel-xattr", "yes"}}));
  ASSERT_TRUE(large.has_value());
  ASSERT_EQ(lremovexattr(f.c_str(), "user.big"), 0);

  // Per-attribute form with the ACL read.
  p.disableLargeAttr = true;
  p.acl = true;
  ASSERT_EQ(getExtAttrs(p, &m, &large), nullptr);
  EXPECT_EQ(m["Colour"], "red");
  EXPECT_EQ(m["zel-blockuid"], "b-9");
  EXPECT_EQ(m.count("Zel-BlockUID"), 0u);
  EXPECT_EQ(m.count("whatever"), 0u);
  // The plain read of a file with attributes but no extended ACL returns its buffer, which
  // then travels as the ACL text.
  EXPECT_EQ(m.count(meta::kAcl), 1u);
}

}  // namespace
}  // namespace bf
