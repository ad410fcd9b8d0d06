// "showinfo" on Azure against Azurite: the blob's metadata names in Azure's form ("zel_mode")
// are shown in S3's canonical form and compared with the file's attributes in their Azure names;
// the report's headings, the object and file halves, and the failures.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "tests/integration/stores/store_ops_fixture.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {
namespace {

// The value after "extAttrs NAME " on its line, or "" when the report has no such line.
std::string extAttr(const std::string& out, const std::string& name) {
  const std::string head = "extAttrs " + name + " ";
  size_t at = out.find(head);
  if (at == std::string::npos) return {};
  at += head.size();
  return out.substr(at, out.find('\n', at) - at);
}

class AzureShowInfo : public AzureStoreTest {
 protected:
  std::string tag() const override { return "azsi"; }
  RunOutput showinfo(const std::string& object, const std::string& path) {
    return run(args("showinfo", {"-o", object, "-p", path}));
  }
};

TEST_F(AzureShowInfo, MetadataComparedAcrossNameForms) {
  const std::string path = dir_.write("file.txt", "hello world");
  put("bare", "hello world");
  // A blob without metadata: nothing is the same, but the file's own values are shown.
  RunOutput r = showinfo("bare", path);
  ASSERT_EQ(r.status, 0) << r.describe();
  for (const char* line :
       {"\t key a1:Zel-Xattr-Buf is NOT the same\n", "\t key a2:Zel-Gid is NOT the same\n",
        "\t key a3:Zel-Uid is NOT the same\n", "\t key a4:Zel-Mode is NOT the same\n",
        "\tMetadata: -\n"}) {
    EXPECT_TRUE(contains(r.out, line)) << line << r.out;
  }
  const std::string uid = extAttr(r.out, "zel_uid"), gid = extAttr(r.out, "zel_gid"),
                    mode = extAttr(r.out, "zel_mode");
  ASSERT_FALSE(uid.empty() || gid.empty() || mode.empty()) << r.out;

  // The same values as blob metadata in Azure's names: uid, gid and mode agree; a differing
  // attribute buffer does not.
  Stamped b =
      putStamped("meta", "hello world",
                 {"zel_uid=" + uid, "zel_gid=" + gid, "zel_mode=" + mode, "zel_xattr_buf=other"});
  r = showinfo("meta", path);
  ASSERT_EQ(r.status, 0) << r.describe();
  for (const char* line :
       {"\t key a1:Zel-Xattr-Buf is NOT the same\n", "\t key a2:Zel-Gid is the same\n",
        "\t key a3:Zel-Uid is the same\n", "\t key a4:Zel-Mode is the same\n"}) {
    EXPECT_TRUE(contains(r.out, line)) << line << r.out;
  }
  EXPECT_TRUE(contains(r.out, "Zel-Mode " + mode + "\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "azShowInfo: Object: \n\tName:\t meta \t\n\tBucket:\t " + bucket_ +
                                  "\n\tSize:\t 11\n\tModTime: " + b.stamp + "\n\tMetadata:\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "\t\tzel-uid : " + uid + "\n")) << r.out;
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(contains(r.out, "azShowInfo: File: \n\tName:\t file.txt\n\tPath:\t " + dir_.path() +
                                  "\n\tSize:\t 11\n\tInode:\t " + std::to_string(st.st_ino) + "\n"))
      << r.out;
}

TEST_F(AzureShowInfo, Failures) {
  const std::string path = dir_.write("file.txt", "x");
  put("there", "x");
  struct Case {
    const char* name;
    std::string object, path;
    int status;
    std::string text;  // on standard output
  } cases[] = {
      {"missing blob", "absent", path, 136, ""},
      {"missing file", "there", dir_.file("absent"), 2, ""},
  };
  for (const auto& tc : cases) {
    RunOutput r = showinfo(tc.object, tc.path);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.describe();
    EXPECT_EQ(r.out, tc.text) << tc.name;
  }
}

}  // namespace
}  // namespace bf::itest
