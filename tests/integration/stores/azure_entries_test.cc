// "head" and "lookupts" on Azure against Azurite: the entry-creation command lines (recorded by
// the stand-in helpers), the link marker "zel_symlink", the file/directory decision with and
// without -D, directory markers (zero-length blobs named "d/"), and the statuses of missing
// blobs and failing helpers.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/connections/request_connection.h"
#include "src/ops/azure/lookup.h"
#include "tests/integration/stores/azure_ops_fixture.h"
#include "tests/integration/stores/store_config.h"
#include "tests/integration/support/fault_proxy.h"
#include "tests/support/scoped_env.h"

namespace bf::itest {
namespace {

class AzureEntries : public AzureOpsTest {
 protected:
  std::string tag() const override { return "azent"; }

  std::vector<std::string> entryArgs(const std::string& op, const std::string& object,
                                     std::vector<std::string> extra,
                                     const std::string& container = {}) {
    std::string path = cache(object);
    if (path.back() == '/') path.pop_back();
    extra.insert(extra.end(), {"-o", object, "-p", path, "-I", "5"});
    return azArgs(op, extra, container);
  }
  std::string cache(const std::string& rel) const { return dir_.file("cache/" + rel); }
  std::string cacheDir() const { return dir_.file("cache"); }
  std::string len() const { return std::to_string(cacheDir().size() + 1); }
};

// ---- head -----------------------------------------------------------------------------------

TEST_F(AzureEntries, HeadCommandLines) {
  Blob plain = putStamped("d/file.txt", "hello world");
  Blob link = putStamped("d/link", "target", {"zel_symlink=true"});
  struct Case {
    const char* name;
    std::string object;
    std::vector<std::string> extra;
    std::vector<std::string> want;  // empty: no helper runs
  } cases[] = {
      {"plain",
       "d/file.txt",
       {"-nodeforge"},
       {"-s", "11", "-I", "5", "-L", len(), "-E", plain.etag, "-m", plain.stamp, "-P", cache("d"),
        "-K", "file.txt"}},
      {"link",
       "d/link",
       {"-nodeforge", "-v", "-vm", "2"},
       {"-Q", "0", "-l", "-s", "6", "-I", "5", "-L", len(), "-E", link.etag, "-m", link.stamp, "-P",
        cache("d"), "-K", "link"}},
      {"no -nodeforge", "d/file.txt", {}, {}},
  };
  for (const auto& tc : cases) {
    std::filesystem::remove_all(cacheDir());
    RunOutput r = run(entryArgs("head", tc.object, tc.extra));
    ASSERT_EQ(r.status, 0) << tc.name << ": " << r.describe();
    std::vector<std::string> want;
    if (!tc.want.empty()) want.push_back(nodeforgeLine(tc.want));
    EXPECT_EQ(helperLines(), want) << tc.name;
    // Without -nodeforge nothing is written at -p.
    struct stat st;
    EXPECT_EQ(::lstat(cache(tc.object).c_str(), &st) == 0, !tc.want.empty()) << tc.name;
  }
}

TEST_F(AzureEntries, HeadOfMissingBlob) {
  for (bool nodeforge : {false, true}) {
    std::vector<std::string> extra = {"-v", "-vm", "2"};
    if (nodeforge) extra.push_back("-nodeforge");
    RunOutput r = run(entryArgs("head", "nothing", extra));
    EXPECT_EQ(r.status, 136) << r.describe();
    EXPECT_NE(r.err.find("Unable to head objects nothing"), std::string::npos) << r.err;
    EXPECT_TRUE(helperLines().empty());
  }
}

TEST_F(AzureEntries, HelperFailureStatuses) {
  put("f", "data");
  TempDir helpers;
  helpers.write("nodeforge", "#!/bin/sh\nexit 7\n");
  ASSERT_EQ(::chmod(helpers.file("nodeforge").c_str(), 0755), 0);
  for (const char* op : {"head", "lookupts"}) {
    std::vector<std::string> extra = {"-v", "-vm", "1"};
    if (std::string(op) == "head") extra.push_back("-nodeforge");
    RunOutput r = run(entryArgs(op, "f", extra), helpers.path());
    EXPECT_EQ(r.status, 7) << op << ": " << r.describe();
    EXPECT_NE(r.err.find("Unable to exec nodeforge"), std::string::npos) << r.err;
  }
  put("dir/x", "data");
  RunOutput r = run(entryArgs("lookupts", "dir", {}), helpers.path());
  EXPECT_EQ(r.status, 7) << "directory entry: " << r.describe();
}

// ---- lookupts -------------------------------------------------------------------------------

TEST_F(AzureEntries, LookupDecisions) {
  Blob a = putStamped("a", "12345");
  put("a/x", "inside");
  put("only/y", "inside");
  Blob link = putStamped("ln", "target", {"zel_symlink=true"});
  put("m/", "");  // a directory marker with something under it
  put("m/inner", "i");
  Blob full = putStamped("full/", "xy");  // a blob named like a directory, with data: a file
  struct Case {
    const char* name;
    std::string object;
    std::vector<std::string> extra;
    std::vector<std::string> want;
  } cases[] = {
      {"file wins without -D",
       "a",
       {},
       {"-s", "5", "-I", "5", "-L", len(), "-E", a.etag, "-m", a.stamp, "-P", cacheDir(), "-K",
        "a"}},
      {"-D prefers the directory",
       "a",
       {"-D"},
       {"-d", "-I", "5", "-L", len(), "-P", cacheDir(), "-K", "a"}},
      {"directory only",
       "only",
       {},
       {"-d", "-I", "5", "-L", len(), "-P", cacheDir(), "-K", "only"}},
      {"link",
       "ln",
       {},
       {"-l", "-s", "6", "-I", "5", "-L", len(), "-E", link.etag, "-m", link.stamp, "-P",
        cacheDir(), "-K", "ln"}},
      {"empty marker with content",
       "m/",
       {},
       {"-d", "-I", "5", "-L", len(), "-P", cacheDir(), "-K", "m"}},
      {"marker name with data",
       "full/",
       {},
       {"-s", "2", "-I", "5", "-L", len(), "-E", full.etag, "-m", full.stamp, "-P", cacheDir(),
        "-K", "full"}},
  };
  for (const auto& tc : cases) {
    std::filesystem::remove_all(cacheDir());
    RunOutput r = run(entryArgs("lookupts", tc.object, tc.extra));
    ASSERT_EQ(r.status, 0) << tc.name << ": " << r.describe();
    EXPECT_EQ(helperLines(), std::vector<std::string>{nodeforgeLine(tc.want)}) << tc.name;
  }
}

// Nothing there, or only an empty directory marker: not found, written to the debug log only.
TEST_F(AzureEntries, LookupOfNothing) {
  put("lonely/", "");
  for (const char* object : {"nothing", "lonely/"}) {
    RunOutput r = run(entryArgs("lookupts", object, {"-v", "-vm", "1"}));
    EXPECT_EQ(r.status, 136) << object << ": " << r.describe();
    EXPECT_EQ(r.err.find("neither"), std::string::npos) << "not an error line: " << r.err;
    r = run(entryArgs("lookupts", object, {"-v", "-vm", "2"}));
    EXPECT_EQ(r.status, 136) << r.describe();
    EXPECT_NE(r.err.find("azLookupts: neither file nor directory exist"), std::string::npos)
        << r.err;
    EXPECT_TRUE(helperLines().empty()) << object;
  }
}

// A listing refused under -D is no verdict: the blob found next makes a file entry. Every
// listing (a GET) is refused by a proxy in front of Azurite; the properties request (a HEAD)
// passes.
TEST_F(AzureEntries, LookupGoesOnAfterRefusedListing) {
  Blob f = putStamped("f", "abc");
  put("f/under", "x");
  FaultProxy proxy(stores().azEndpoint);
  ASSERT_EQ(proxy.error(), "");
  FaultRule refuse;
  refuse.method = "GET";
  refuse.times = FaultRule::kAlways;
  refuse.fault.kind = Fault::Kind::kSlowDown;
  proxy.addRule(refuse);
  std::vector<std::string> a = entryArgs("lookupts", "f", {"-D"});
  a[2] = proxy.endpoint() + "/" + stores().azAccount;
  RunOutput r = run(a);
  ASSERT_EQ(r.status, 0) << r.describe() << proxy.describe();
  EXPECT_GE(proxy.count("GET"), 1) << proxy.describe();
  EXPECT_EQ(helperLines(),
            std::vector<std::string>{nodeforgeLine({"-s", "3", "-I", "5", "-L", len(), "-E", f.etag,
                                                    "-m", f.stamp, "-P", cacheDir(), "-K", "f"})});
}

// The already-cached flag that the bulk download passes, with a helper answering on "-C".
TEST_F(AzureEntries, LookupAlreadyCachedFlag) {
  put("file", "abc");
  put("dir/inner", "abc");
  TempDir helpers;
  const std::string script = helpers.file("nodeforge");
  testutil::ScopedEnv helperDir("BLOBFERRY_HELPER_DIR", helpers.path());
  struct Case {
    const char* object;
    const char* output;
    bool want;
  } cases[] = {
      {"file", "1\n", true},
      {"file", "2", false},
      {"file", "x", false},
      {"dir", "0", true},
  };
  for (const auto& tc : cases) {
    helpers.write("nodeforge", std::string("#!/bin/sh\nprintf '") + tc.output + "'\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    config c = localStoreConfig(true, container_);
    c.objectName = tc.object;
    c.filePath = cache(tc.object);
    RequestConnection conn;
    ASSERT_EQ(obtainConnection(c, &conn), nullptr);
    bool flag = !tc.want;
    EXPECT_EQ(azLookupts(c, conn, &flag), nullptr) << tc.object;
    EXPECT_EQ(flag, tc.want) << tc.object << " output '" << tc.output << "'";
  }
}

}  // namespace
}  // namespace bf::itest
