// The "download" operation of the built program through a fault-injecting proxy in front of the
// local S3 store: bodies cut short, SlowDown answers, stalls past -rh-timeout and an object
// replaced while its parts are fetched. Whatever happens, the exit status tells the truth: 0 only
// when the file holds exactly the bytes of one object version and its stamp names that version;
// no file under its final name mixes two versions, and no temporary file is left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tests/integration/support/fault_proxy.h"
#include "tests/integration/support/itest.h"
#include "tests/integration/support/json_value.h"
#include "tests/integration/support/test_values.h"
#include "tests/integration/support/tls_front.h"

namespace bf::itest {
namespace {

namespace fs = std::filesystem;
using Kind = Fault::Kind;

constexpr size_t kBlock = 64 * 1024;
// Four whole parts of the 64 KiB block size and a partial fifth.
constexpr size_t kMultiPart = 4 * kBlock + 1000;
constexpr size_t kOnePart = 10000;

// What a rule does beyond its fault: replace the object with the second version.
enum class Replace { kNo, kBeforeForward, kBeforeLastByte };

struct RuleSpec {
  int nth;  // of the GET requests
  int times;
  Kind kind;
  double share = 0;  // kCutBody
  int stallMs = 0;   // kStall*
  Replace replace = Replace::kNo;
};

enum class Expect { kSuccess, kFailure, kEither };

struct Case {
  const char* name;
  size_t size;
  std::vector<RuleSpec> rules;
  std::vector<std::string> extra;  // options beyond the common ones
  Expect expect;
  int minGets;  // GET requests the proxy must have seen (retries show as more than the parts)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const int kParts = static_cast<int>((kMultiPart + kBlock - 1) / kBlock);
// A request that keeps failing is tried once and retried 3 times (the retry limit) first.
constexpr int kTries = 4;
const std::vector<std::string> kRhTimeout1 = {"-rh-timeout", "1"};
const std::vector<std::string> kOneAtATime = {"-internal-download-concurrency", "1"};

const Case kCases[] = {
    {"NoFault", kMultiPart, {}, {}, Expect::kSuccess, kParts},
    // A cut body is resumed from its next missing byte.
    {"FirstPartCutAt0",
     kMultiPart,
     {{1, 1, Kind::kCutBody, 0.0}},
     {},
     Expect::kSuccess,
     kParts + 1},
    {"FirstPartCutAt50",
     kMultiPart,
     {{1, 1, Kind::kCutBody, 0.5}},
     {},
     Expect::kSuccess,
     kParts + 1},
    {"LaterPartCutAt99",
     kMultiPart,
     {{3, 1, Kind::kCutBody, 0.99}},
     {},
     Expect::kSuccess,
     kParts + 1},
    {"EveryAnswerCutAt50",
     kMultiPart,
     {{1, FaultRule::kAlways, Kind::kCutBody, 0.5}},
     {},
     Expect::kFailure,
     kTries},
    // SlowDown is retried with backoff.
    {"SlowDownOnce", kMultiPart, {{2, 1, Kind::kSlowDown}}, {}, Expect::kSuccess, kParts + 1},
    {"SlowDownTwiceOnTheFirstPart",
     kMultiPart,
     {{1, 2, Kind::kSlowDown}},
     {},
     Expect::kSuccess,
     kParts + 2},
    {"SlowDownAlways",
     kMultiPart,
     {{1, FaultRule::kAlways, Kind::kSlowDown}},
     {},
     Expect::kFailure,
     kTries},
    // No answer head within -rh-timeout: the try is abandoned and sent again.
    {"SilentPastHeaderTimeout",
     kMultiPart,
     {{2, 1, Kind::kStallSilent, 0, 3000}},
     kRhTimeout1,
     Expect::kSuccess,
     kParts + 1},
    {"SilentAlways",
     kMultiPart,
     {{1, FaultRule::kAlways, Kind::kStallSilent, 0, 3000}},
     kRhTimeout1,
     Expect::kFailure,
     kTries},
    // A head and then silence until the proxy closes: the part is fetched again.
    {"StallAfterHeaders",
     kMultiPart,
     {{2, 1, Kind::kStallAfterHeaders, 0, 3000}},
     kRhTimeout1,
     Expect::kSuccess,
     kParts + 1},
    // The object changes while its parts are fetched: the later parts must not mix in the new
    // version's bytes.
    {"ReplacedBetweenParts",
     kMultiPart,
     {{3, 1, Kind::kForward, 0, 0, Replace::kBeforeForward}},
     kOneAtATime,
     Expect::kEither,
     3},
    // Replaced once every byte was fetched: the stamp names the version that was written.
    {"ReplacedAfterTheLastPart",
     kMultiPart,
     {{kParts, 1, Kind::kForward, 0, 0, Replace::kBeforeLastByte}},
     kOneAtATime,
     Expect::kSuccess,
     kParts},
    // Replaced between a cut and its resumption.
    {"ReplacedBeforeAResume",
     kMultiPart,
     {{1, 1, Kind::kCutBody, 0.5}, {2, 1, Kind::kForward, 0, 0, Replace::kBeforeForward}},
     {},
     Expect::kEither,
     2},
    {"ReplacedBeforeARetryOfTheFirstPart",
     kMultiPart,
     {{1, 1, Kind::kCutBody, 0.0}, {2, 1, Kind::kForward, 0, 0, Replace::kBeforeForward}},
     {},
     Expect::kEither,
     2},
    // An object of one part: the retry's answer is the whole download.
    {"OnePartReplacedBeforeARetry",
     kOnePart,
     {{1, 1, Kind::kCutBody, 0.0}, {2, 1, Kind::kForward, 0, 0, Replace::kBeforeForward}},
     {},
     Expect::kEither,
     2},
    {"OnePartReplacedBeforeItsLastByte",
     kOnePart,
     {{1, 1, Kind::kForward, 0, 0, Replace::kBeforeLastByte}},
     {},
     Expect::kSuccess,
     1},
};

// The file's content in 64-byte blocks: bit 0 is set when some block equals the first version
// there and not the second, bit 1 the other way round. 3 means the file mixes both.
int versionsIn(const std::string& got, const std::string& v1, const std::string& v2) {
  int seen = 0;
  for (size_t off = 0; off < got.size(); off += 64) {
    std::string_view g = std::string_view(got).substr(off, 64);
    bool is1 = off < v1.size() && g == std::string_view(v1).substr(off, 64);
    bool is2 = off < v2.size() && g == std::string_view(v2).substr(off, 64);
    if (is1 && !is2) seen |= 1;
    if (is2 && !is1) seen |= 2;
  }
  return seen;
}

bool replaces(const Case& c) {
  for (const RuleSpec& s : c.rules) {
    if (s.replace != Replace::kNo) return true;
  }
  return false;
}

// One bucket for the suite. The cases that leave the object alone share one object of each
// size; a case that replaces its object gets one of its own.
class FaultInjection : public StoreTest,
                       public ::testing::WithParamInterface<std::tuple<Case, bool>> {
 protected:
  static void TearDownTestSuite() {
    if (!bucket_.empty()) storeClient({"s3", "rb", bucket_, "--force"});
    bucket_.clear();
    sharedEtags_.clear();
  }

  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (bucket_.empty()) {
      const std::string b = uniqueBucketName("fault");
      RunOutput r = storeClient({"s3", "mb", b});
      ASSERT_EQ(r.status, 0) << r.describe();
      bucket_ = b;
    }
    const auto& [c, rename] = GetParam();
    v1_ = patternBytes(c.size, 1);
    v2_ = patternBytes(c.size, 2);
    if (replaces(c)) {
      key_ = std::string("own/") + c.name + (rename ? "-rename" : "");
      storeClientOk({"s3", "put", bucket_, key_, "-"}, v1_);
      etag1_ = headEtag(key_);
      return;
    }
    key_ = "shared/" + std::to_string(c.size);
    std::string& etag = sharedEtags_[c.size];
    if (etag.empty()) {
      storeClientOk({"s3", "put", bucket_, key_, "-"}, v1_);
      etag = headEtag(key_);
    }
    etag1_ = etag;
  }

  static std::string headEtag(const std::string& key) {
    return JsonValue::parse(storeClientOk({"s3", "head", bucket_, key}))
        .value_or(JsonValue())
        .str("etag");
  }

  FaultRule rule(const RuleSpec& s) const {
    FaultRule r;
    r.method = "GET";
    r.nth = s.nth;
    r.times = s.times;
    r.fault.kind = s.kind;
    r.fault.cutShare = s.share;
    r.fault.stall = std::chrono::milliseconds(s.stallMs);
    auto replace = [key = key_, v2 = v2_] { storeClientOk({"s3", "put", bucket_, key, "-"}, v2); };
    if (s.replace == Replace::kBeforeForward) r.fault.beforeForward = replace;
    if (s.replace == Replace::kBeforeLastByte) r.fault.beforeLastByte = replace;
    return r;
  }

  static inline std::string bucket_;
  static inline std::map<size_t, std::string> sharedEtags_;  // object size -> ETag
  std::string key_, etag1_, v1_, v2_;
};

TEST_P(FaultInjection, ExitStatusFileAndStampAgree) {
  const auto& [c, rename] = GetParam();
  ASSERT_FALSE(etag1_.empty());

  auto proxy = std::make_unique<FaultProxy>(stores().s3PlainEndpoint);
  ASSERT_EQ(proxy->error(), "");
  for (const RuleSpec& s : c.rules) proxy->addRule(rule(s));
  std::unique_ptr<TlsFront> front;
  const std::string endpoint = faultEndpoint(proxy->endpoint(), &front);

  TempDir tmp;
  const std::string path = tmp.file("cache/obj.bin");
  // With -rename the cached file is replaced only by a complete, stamped download.
  const std::string before = "placeholder";
  if (rename) {
    tmp.write("cache/obj.bin", before);
  } else {
    fs::create_directories(tmp.file("cache"));
  }

  std::vector<std::string> args = {
      "-v", "-vm",   "2",  "-e", endpoint, "-a", stores().s3AccessKey, "-s", stores().s3SecretKey,
      "-b", bucket_, "-o", key_, "-p",     path, "-blocksize-kib",     "64", "-setetag"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  if (rename) args.push_back("-rename");
  args.push_back("download");
  RunOptions o;
  o.env = {{"BLOBFERRY_HELPER_DIR", helpersDir()}, {"TZ", "UTC"}};
  o.unsetEnv = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  o.timeout = std::chrono::seconds(90);
  RunOutput r = runBlobferry(args, o);
  const std::string traffic = proxy->describe();
  const int gets = proxy->count("GET");
  front.reset();
  proxy.reset();  // every exchange is over: the object no longer changes
  SCOPED_TRACE(r.describe() + "\n" + traffic);

  ASSERT_FALSE(r.timedOut);
  const std::string etagNow = replaces(c) ? headEtag(key_) : etag1_;
  const bool replaced = etagNow != etag1_;
  const std::string etag2 = replaced ? etagNow : std::string();

  // No temporary file (or anything else) beside the cached file.
  std::vector<std::string> extraNames;
  for (const auto& e : fs::directory_iterator(tmp.file("cache"))) {
    if (e.path().filename() != "obj.bin") extraNames.push_back(e.path().filename());
  }
  EXPECT_TRUE(extraNames.empty()) << "left in the directory: "
                                  << ::testing::PrintToString(extraNames);

  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  const std::string got = exists ? readFile(path) : std::string();
  const std::string stamp = exists ? stampedEtag(path) : std::string();

  EXPECT_NE(versionsIn(got, v1_, v2_), 3) << "the file mixes bytes of two object versions";
  // A stamp names exactly the bytes the file holds.
  if (!stamp.empty()) {
    EXPECT_TRUE(stamp == etag1_ || (replaced && stamp == etag2)) << "stamp " << stamp;
    EXPECT_TRUE(got == (stamp == etag1_ ? v1_ : v2_))
        << "the stamp " << stamp << " does not describe the file's " << got.size() << " bytes";
  }
  if (r.status == 0) {
    EXPECT_TRUE(got == v1_ || (replaced && got == v2_))
        << "exit status 0, but the file does not hold one version's bytes (" << got.size()
        << " bytes, versions " << versionsIn(got, v1_, v2_) << ")";
    EXPECT_FALSE(stamp.empty()) << "exit status 0 without a stamp";
  } else {
    EXPECT_GT(r.status, 0);
    if (rename) {
      EXPECT_EQ(got, before) << "a failed download with -rename changed the file";
    }
  }

  switch (c.expect) {
    case Expect::kSuccess:
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(got == v1_) << "not the bytes of the version downloaded";
      break;
    case Expect::kFailure:
      EXPECT_NE(r.status, 0);
      break;
    case Expect::kEither:
      break;
  }
  EXPECT_GE(gets, c.minGets) << "retries did not happen";
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<Case, bool>>& info) {
  return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_Rename" : "");
}

INSTANTIATE_TEST_SUITE_P(Download, FaultInjection,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         caseName);

}  // namespace
}  // namespace bf::itest
