// "downloadall" on Azure against Azurite with the stand-in helpers: a container listed by the
// program itself, -P with metadata only, failed and refused entries (names with "..", blobs
// that are missing), the request server, and a container that cannot be reached.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/integration/stores/azure_ops_fixture.h"
#include "tests/integration/support/machine_lock.h"
#include "tests/integration/support/test_values.h"

namespace bf::itest {
namespace {

constexpr const char* kDone = "\nDownload command completed\n";

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class AzureDownloadAll : public AzureOpsTest {
 protected:
  std::string tag() const override { return "azdla"; }
  void SetUp() override {
    AzureOpsTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(::mkdir(fset().c_str(), 0755), 0);
  }
  void TearDown() override {
    for (const std::string& f : failedLists_) std::remove(f.c_str());
    failedName_.release();
    AzureOpsTest::TearDown();
  }

  RunOutput download(std::vector<std::string> extra, const std::string& container = {}) {
    if (std::find(extra.begin(), extra.end(), "-failed-list") != extra.end()) failedName_.hold();
    extra.insert(extra.begin(), {"-fset-path", fset()});
    RunOutput r = run(azArgs("downloadall", extra, container));
    std::string failed = failedListOf(r.out);
    if (!failed.empty()) failedLists_.push_back(failed);
    return r;
  }

  std::string fset() const { return dir_.file("fset"); }
  std::string cache(const std::string& rel) const { return fset() + "/" + rel; }

  std::vector<std::string> failedLists_;
  // Held from the first run with -failed-list until its file is removed.
  MachineLock failedName_{"failed-list"};
};

TEST_F(AzureDownloadAll, WholeContainer) {
  const std::string deep = patternBytes(300000, 1);
  put("top.txt", "top");
  put("a/x.txt", "ax");
  put("a/b/c/deep.bin", deep);
  put("100%/name", "pct");
  put("sp ace/f", "blank");
  put(".zel/meta-object", "m");

  RunOutput r = download({"-failed-list", "-download-threads", "4"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(readFile(cache("top.txt")), "top");
  EXPECT_EQ(readFile(cache("a/x.txt")), "ax");
  EXPECT_EQ(readFile(cache("a/b/c/deep.bin")), deep);
  EXPECT_EQ(readFile(cache("100%/name")), "pct");
  EXPECT_EQ(readFile(cache("sp ace/f")), "blank");
  EXPECT_FALSE(exists(cache(".zel")));
  EXPECT_EQ(failedListOf(r.out), "") << r.out;
  ASSERT_GE(r.out.size(), strlen(kDone));
  EXPECT_EQ(r.out.substr(r.out.size() - strlen(kDone)), kDone) << r.out;
  // 5 files processed of 6 lines, none failed, the bytes of the files.
  char last[200];
  snprintf(last, sizeof last,
           "       %10d       %10d     %10d            %10d                 %10d\n", 5, 6, 0, 0,
           static_cast<int>(deep.size() + 3 + 2 + 3 + 5));
  EXPECT_NE(r.out.find(std::string(last) + kDone), std::string::npos) << r.out;
}

// -P applies the blob's metadata instead of a plain lookup; with -metadata-only no data moves,
// and the owner and permission bits are applied.
TEST_F(AzureDownloadAll, MetadataOnlyWithPrefetch) {
  const std::string body = patternBytes(5000, 3);
  put("m/file", body);
  const std::string list = dir_.write("list.txt", "m/file\n");
  for (bool prefetch : {false, true}) {
    std::vector<std::string> extra = {"-list-file", list,  "-metadata-only", "-gid", "100",
                                      "-perm",      "0750"};
    if (prefetch) extra.push_back("-P");
    RunOutput r = download(extra);
    ASSERT_EQ(r.status, 0) << r.describe();
    struct stat st {};
    ASSERT_EQ(::stat(cache("m/file").c_str(), &st), 0) << prefetch << r.describe();
    EXPECT_EQ(st.st_size, static_cast<off_t>(body.size()));
    EXPECT_NE(readFile(cache("m/file")), body) << "no data moved";
    EXPECT_EQ(st.st_gid, 100u);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::system(("rm -rf " + cache("m")).c_str()), 0);
  }
}

// Names with ".." and missing blobs fail and are listed; nothing is created outside.
TEST_F(AzureDownloadAll, FailedAndRefusedEntries) {
  put("ok", "fine");
  const std::string list =
      dir_.write("list.txt", "../escape\na/../../escape2\nno-such-blob\nok\n.ptrash/x\n");
  RunOutput r = download({"-list-file", list, "-failed-list"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(readFile(cache("ok")), "fine");
  EXPECT_FALSE(exists(dir_.file("escape")));
  EXPECT_FALSE(exists(dir_.file("escape2")));
  const std::string failed = failedListOf(r.out);
  ASSERT_NE(failed, "") << r.out;
  std::vector<std::string> got;
  std::ifstream in(failed);
  for (std::string l; std::getline(in, l);) got.push_back(l);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {cache("../escape"), cache("a/../../escape2"),
                                   cache("no-such-blob")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// In the request server only the answer reaches the answer stream.
TEST_F(AzureDownloadAll, ServerMode) {
  for (int i = 0; i < 6; ++i) put("s/f" + std::to_string(i), patternBytes(1000 + i, i));
  RunOptions o;
  o.env = {{"BLOBFERRY_HELPER_DIR", helpersDir()}};
  o.stdinData = "r1 -az -e " + stores().azEndpoint + " -a " + stores().azAccount + " -s " +
                stores().azKey + " -b " + container_ + " -fset-path " + fset() +
                " -download-threads 2 downloadall\n";
  RunOutput r = runBlobferry({"-daemon"}, o);
  EXPECT_EQ(r.out, "r1:0\n") << r.describe();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(readFile(cache("s/f" + std::to_string(i))), patternBytes(1000 + i, i)) << i;
  }
}

TEST_F(AzureDownloadAll, RequestFailures) {
  RunOutput r = download({"-list-file", dir_.file("missing.txt")});
  EXPECT_EQ(r.status, 235) << r.describe();
  r = download({}, container_ + "-none");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "Failed to start the download operation, please check COS connectivity.\n");
}

}  // namespace
}  // namespace bf::itest
