// Support for the integration tests: running programs (the built blobferry, the stand-in
// helpers, the independent store client) with a time limit, temporary directories, and access
// to the local test stores that tests/stores/up.sh starts.
//
// Store environment (written by up.sh to RUNDIR/env, exported by tests/run-ctest.sh):
//   BF_S3_ENDPOINT    http://127.0.0.1:PORT of the RADOS Gateway (path-style addressing)
//   BF_S3_ACCESS_KEY  BF_S3_SECRET_KEY  BF_S3_REGION (us-east-1)
//   BF_AZ_ENDPOINT    http://127.0.0.1:PORT/devstoreaccount1 of Azurite's blob service
//   BF_AZ_ACCOUNT     BF_AZ_KEY (the account's base64 key)
//   BF_S3_HTTPS_ENDPOINT  https://localhost:PORT, the S3 store behind a TLS front
//   BF_AZ_HTTPS_ENDPOINT  https://127.0.0.1:PORT/devstoreaccount1, Azurite behind a TLS front
//   BF_S3_OTHER_NAME_ENDPOINT  the S3 store behind a certificate for another host name
//   BF_S3_HTTPS_VHB_BUCKET  the bucket name the TLS front's certificate names under .localhost
//   BF_TEST_CA        the PEM certificate of the run's CA, which signed the fronts' certificates
//   BF_TEST_CA_DIR    a directory holding that certificate under its hash name
//   BF_STORES_DIR     run directory of the stores (logs, PIDs)
//   BF_STORE_CLIENT   absolute path of tests/stores/client.mjs (run with node)
// With BF_STORES_OVER_TLS=1 the tests reach both stores through their TLS fronts (storeEnv()
// gives the https endpoints) and the program trusts the run's CA through SSL_CERT_FILE, which
// is set before main; the independent client keeps the plain endpoints.
// A store test calls BF_REQUIRE_STORES() (or derives from StoreTest): without these variables
// it FAILS, unless BF_ALLOW_NO_STORES=1, when it is skipped.
//
// The stores are shared by every test binary that ctest runs in parallel: each test makes its
// own buckets/containers with uniqueBucketName().
//
// Thread-safety: runProgram and the client helpers may be called from any thread; TempDir is
// owned by one test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/integration/support/json_value.h"

namespace bf::itest {

// Outcome of one program run.
struct RunOutput {
  // Exit status; 128+N when killed by signal N; -1 when the program could not be started
  // (the reason is then in `err`).
  int status = -1;
  int signal = 0;         // the signal that ended the program, 0 when it exited
  std::string out, err;   // everything the program wrote to standard output and standard error
  bool timedOut = false;  // killed (SIGKILL) because it ran past RunOptions::timeout
  // One text for assertion messages: status, time-out, and the output (long output shortened).
  std::string describe() const;
};

struct RunOptions {
  std::string stdinData{};  // written to standard input, which is then closed
  // Variables set (or replaced) in the child's environment, on top of ours.
  std::vector<std::pair<std::string, std::string>> env{};
  std::vector<std::string> unsetEnv{};  // variables removed from the child's environment
  std::string cwd{};                    // working directory; empty: ours
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
};

// Runs `program` (a path, or a bare name looked up in PATH) with `args` after argv[0] and waits
// for it, collecting both output streams. A program still running at the time limit is killed
// with SIGKILL and reported with timedOut = true.
RunOutput runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& opts = {});

// The build directory: $BF_BUILD_DIR (set by ctest), else the directory of the test binary.
std::string buildDir();
// The source tree: $BF_SOURCE_DIR (set by ctest), else derived from the build directory's
// CMakeCache.txt.
std::string sourceDir();
// The built program: buildDir()/blobferry.
std::string blobferryPath();
// The stand-in file-system helpers (nodeforge, tagforge): buildDir()/helpers.
std::string helpersDir();
// runProgram(blobferryPath(), args, opts).
RunOutput runBlobferry(const std::vector<std::string>& args, const RunOptions& opts = {});

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when destroyed
// (permissions are restored first, so tests may leave unreadable entries behind).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/rel.
  std::string file(std::string_view rel) const;
  // Writes `content` to path()/rel (parent directories created) and returns the full path.
  std::string write(std::string_view rel, std::string_view content) const;

 private:
  std::string path_;
};

// Reads a whole file; records a test failure and returns "" when it cannot be read.
std::string readFile(const std::string& path);

// The store environment described above.
struct StoreEnv {
  std::string s3Endpoint, s3AccessKey, s3SecretKey, s3Region;
  std::string azEndpoint, azAccount, azKey;
  std::string storesDir, clientScript;
  std::string s3HttpsEndpoint, azHttpsEndpoint, s3OtherNameEndpoint, vhbBucket;
  std::string testCa, testCaDir;
  std::string s3PlainEndpoint;  // BF_S3_ENDPOINT, also when the tests run over TLS
};

// True when BF_STORES_OVER_TLS=1.
bool storesOverTls();

// Empty when every store variable is set, else a message naming the missing ones.
std::string storesMissingReason();
// True when BF_ALLOW_NO_STORES=1.
bool allowNoStores();
// The store variables (empty strings for missing ones).
const StoreEnv& storeEnv();

// Stops the current test unless the stores are configured: a failure, or a skip when
// BF_ALLOW_NO_STORES=1. Use at the top of a TEST body or a SetUp().
#define BF_REQUIRE_STORES()                                                      \
  do {                                                                           \
    const std::string bfWhyNoStores_ = ::bf::itest::storesMissingReason();       \
    if (!bfWhyNoStores_.empty()) {                                               \
      if (::bf::itest::allowNoStores()) GTEST_SKIP() << bfWhyNoStores_;          \
      FAIL() << bfWhyNoStores_ << " (set BF_ALLOW_NO_STORES=1 to skip instead)"; \
    }                                                                            \
  } while (0)

// Fixture for store tests: SetUp() requires the stores; stores() gives their variables.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { BF_REQUIRE_STORES(); }
  const StoreEnv& stores() const { return storeEnv(); }
};

// Fixture for tests that work in an S3 bucket of their own, made and removed by the independent
// client: SetUp() creates bucket_ (named after bucketTag()), TearDown() removes it with
// everything in it.
class ClientBucketTest : public StoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual std::string bucketTag() const { return "bkt"; }
  // Puts an object into bucket_ with the independent client (meta: "k=v" words) and returns what
  // the client's head says of it (etag, lastModified, contentType, ...).
  JsonValue putAndHead(const std::string& key, const std::string& data,
                       const std::vector<std::string>& meta = {});
  std::string bucket_;
};

// A bucket/container name unique to this process and call, valid for S3 and Azure
// (lowercase letters, digits, single hyphens, at most 63 characters): "bf-<tag>-<pid>-<n>-<r>".
std::string uniqueBucketName(std::string_view tag);

// Runs the independent store client as `node $BF_STORE_CLIENT args...` would (AWS_CA_BUNDLE
// removed), by way of a client process kept running for the test binary (client_server.h).
// Its subcommands (see tests/stores/client.mjs):
//   s3 mb BUCKET   s3 rb BUCKET [--force] (--force empties it first)
//   s3 put BUCKET KEY FILE|- [k=v...]   s3 get BUCKET KEY FILE|-
//   s3 head BUCKET KEY       s3 ls BUCKET [PREFIX]               s3 rm BUCKET KEY
//   s3 put-meta BUCKET KEY k=v...   (replaces the object's user metadata)
//   az mb CONTAINER   az rb CONTAINER (deletes it with its blobs)
//   az put CONTAINER NAME FILE|- [k=v...]  az get CONTAINER NAME FILE|-
//   az props CONTAINER NAME  az ls CONTAINER [PREFIX]            az rm CONTAINER NAME
// head/props/ls print JSON (see client.mjs for the fields; parse with JsonValue).
RunOutput storeClient(const std::vector<std::string>& args, const std::string& stdinData = {});
// storeClient(), recording a non-fatal test failure (with the client's message) when it fails;
// returns its standard output.
std::string storeClientOk(const std::vector<std::string>& args, const std::string& stdinData = {});

}  // namespace bf::itest
