// Keys never appear in any output: standard output (-http-debug), standard error, the log file
// or trace lines, at every verbosity, for both stores.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/integration/support/itest.h"

namespace bf::itest {
namespace {

constexpr char kSecretCanary[] = "SeCrEtCaNaRy0123456789zz";
constexpr char kTokenCanary[] = "ToKeNcAnArY9876543210yy";
// Valid Base64, so that the Azure request is signed and sent (and refused).
constexpr char kAzureKeyCanary[] = "QXp1cmVLZXlDYW5hcnlBenVyZUtleUNhbmFyeQ==";

class Secrets : public StoreTest {
 protected:
  void expectNoCanary(const RunOutput& r, const TempDir& dir, const std::string& what) {
    for (const char* canary : {kSecretCanary, kTokenCanary, kAzureKeyCanary}) {
      EXPECT_EQ(r.out.find(canary), std::string::npos) << what << ": stdout\n" << r.out;
      EXPECT_EQ(r.err.find(canary), std::string::npos) << what << ": stderr\n" << r.err;
      for (const char* file : {"logfile", "trace"}) {
        struct stat st;
        if (::stat(dir.file(file).c_str(), &st) != 0) continue;
        std::string text = readFile(dir.file(file));
        EXPECT_EQ(text.find(canary), std::string::npos) << what << ": " << file << "\n" << text;
      }
    }
  }
};

TEST_F(Secrets, NeverInAnyOutput) {
  const std::string bucket = uniqueBucketName("secret");
  const std::vector<std::vector<std::string>> verbosities = {
      {"-http-debug"},
      {"-http-debug", "-v"},              // trace lines through the helper
      {"-http-debug", "-v", "-vm", "1"},  // error lines on stderr
      {"-http-debug", "-v", "-vm", "2"},  // everything on stderr
      {"-http-debug", "-v", "-l"},        // everything in the log file
  };
  struct Store {
    const char* name;
    std::vector<std::string> args;
  } storesUnderTest[] = {
      {"s3",
       {"-e", stores().s3Endpoint, "-a", stores().s3AccessKey, "-s", kSecretCanary, "-K",
        kTokenCanary}},
      {"azure",
       {"-az", "-e", stores().azEndpoint, "-a", stores().azAccount, "-s", kAzureKeyCanary}},
  };
  for (const auto& store : storesUnderTest) {
    for (const auto& v : verbosities) {
      TempDir dir;
      std::vector<std::string> args = v;
      args.insert(args.end(), store.args.begin(), store.args.end());
      args.insert(args.end(), {"-b", bucket, "blookup"});
      RunOptions opts;
      opts.cwd = dir.path();
      opts.env = {{"BLOBFERRY_HELPER_DIR", helpersDir()},
                  {"BLOBFERRY_HELPER_TRACE", dir.file("trace")}};
      RunOutput r = runBlobferry(args, opts);
      std::string what = std::string(store.name) + " " + testing::PrintToString(v);
      // The store refuses the keys (Azure: a missing container also ends in 235).
      EXPECT_TRUE(r.status == 147 || r.status == 235) << what << "\n" << r.describe();
      EXPECT_FALSE(r.out.empty()) << what << ": -http-debug printed nothing";
      expectNoCanary(r, dir, what);
    }
  }
}

}  // namespace
}  // namespace bf::itest
