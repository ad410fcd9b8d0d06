// What only "head" and "lookupts" on Azure do, against Azurite: "head" without -nodeforge writes
// nothing, directory markers (zero-length blobs named "d/") count as directories, and a refused
// listing under -D is no verdict. The
// behaviour both stores share is in entries_test.cc.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/connections/request_connection.h"
#include "src/ops/azure/lookup.h"
#include "tests/integration/stores/entries_fixture.h"
#include "tests/integration/support/fault_proxy.h"

namespace bf::itest {
namespace {

using EntriesAzure = EntriesFixture<AzureStoreTest>;

TEST_F(EntriesAzure, HeadWithoutNodeforgeWritesNothing) {
  put("d/file.txt", "hello world");
  RunOutput r = run(entryArgs("head", "d/file.txt", {}));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(helperLines().empty()) << helperText();
  struct stat st;
  EXPECT_NE(::lstat(cache("d/file.txt").c_str(), &st), 0) << "something was written at -p";
}

// An empty marker with blobs under it is a directory; a blob named like a directory that holds
// data is a file.
TEST_F(EntriesAzure, LookupOfDirectoryMarkers) {
  put("m/", "");
  put("m/inner", "i");
  Stamped full = putStamped("full/", "xy");
  struct Case {
    const char* name;
    std::string object;
    std::vector<std::string> want;
  } cases[] = {
      {"empty marker with content",
       "m/",
       {"-d", "-I", "5", "-L", len(), "-P", cacheDir(), "-K", "m"}},
      {"marker name with data",
       "full/",
       {"-s", "2", "-I", "5", "-L", len(), "-E", full.etag, "-m", full.stamp, "-P", cacheDir(),
        "-K", "full"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(cacheDir());
    RunOutput r = run(entryArgs("lookupts", tc.object, {}));
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(helperLines(), std::vector<std::string>{nodeforgeLine(tc.want)});
  }
}

// An empty directory marker with nothing under it is nothing: not found, in the debug log only.
TEST_F(EntriesAzure, LookupOfALonelyMarkerIsNothing) {
  put("lonely/", "");
  RunOutput r = run(entryArgs("lookupts", "lonely/", {"-v", "-vm", "1"}));
  EXPECT_EQ(r.status, 136) << r.describe();
  EXPECT_FALSE(contains(r.err, "neither")) << "not an error line: " << r.err;
  r = run(entryArgs("lookupts", "lonely/", {"-v", "-vm", "2"}));
  EXPECT_EQ(r.status, 136) << r.describe();
  EXPECT_TRUE(contains(r.err, "azLookupts: neither file nor directory exist")) << r.err;
  EXPECT_TRUE(helperLines().empty());
}

// A listing refused under -D is no verdict: the blob found next makes a file entry. Every
// listing (a GET) is refused by a proxy in front of Azurite; the properties request (a HEAD)
// passes.
TEST_F(EntriesAzure, LookupGoesOnAfterRefusedListing) {
  Stamped f = putStamped("f", "abc");
  put("f/under", "x");
  FaultProxy proxy(store().endpoint());
  ASSERT_EQ(proxy.error(), "");
  FaultRule refuse;
  refuse.method = "GET";
  refuse.times = FaultRule::kAlways;
  refuse.fault.kind = Fault::Kind::kSlowDown;
  proxy.addRule(refuse);
  throughProxy(&proxy);
  RunOutput r = run(entryArgs("lookupts", "f", {"-D"}));
  throughProxy(nullptr);
  ASSERT_EQ(r.status, 0) << r.describe() << proxy.describe();
  EXPECT_GE(proxy.count("GET"), 1) << proxy.describe();
  EXPECT_EQ(helperLines(),
            std::vector<std::string>{nodeforgeLine({"-s", "3", "-I", "5", "-L", len(), "-E", f.etag,
                                                    "-m", f.stamp, "-P", cacheDir(), "-K", "f"})});
}

}  // namespace
}  // namespace bf::itest
