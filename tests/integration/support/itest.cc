#include "tests/integration/support/itest.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "src/util/unique_fd.h"
#include "tests/integration/support/child_process.h"
#include "tests/integration/support/client_server.h"

namespace bf::itest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string envOr(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

// Keeps the last `limit` bytes of a long text, marking the cut.
std::string tail(const std::string& s, size_t limit) {
  if (s.size() <= limit) return s;
  return "[... " + std::to_string(s.size() - limit) + " bytes cut]" + s.substr(s.size() - limit);
}

// A descriptor that becomes readable when `pid` exits (Linux 5.3+), or an invalid one.
UniqueFd openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return UniqueFd();
#endif
}

RunOutput startFailure(const std::string& program, int err) {
  RunOutput r;
  r.status = -1;
  r.err = "cannot start " + program + ": " + std::strerror(err);
  return r;
}

}  // namespace

std::string RunOutput::describe() const {
  std::ostringstream s;
  if (status == -1) {
    s << "did not run";
  } else if (signal != 0) {
    s << "killed by signal " << signal;
  } else {
    s << "exit status " << status;
  }
  if (timedOut) s << " (timed out)";
  s << "\n--- stdout:\n" << tail(out, 4000) << "\n--- stderr:\n" << tail(err, 4000);
  return s.str();
}

RunOutput runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& opts) {
  UniqueFd inR, inW, outR, outW, errR, errW;
  if (!makePipe(&inR, &inW) || !makePipe(&outR, &outW) || !makePipe(&errR, &errW)) {
    return startFailure(program, errno);
  }

  ChildSpec spec;
  spec.program = program;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = childEnvironment(opts.env, opts.unsetEnv);
  spec.dups = {{inR.get(), 0}, {outW.get(), 1}, {errW.get(), 2}};
  spec.cwd = opts.cwd;
  pid_t pid = -1;
  if (int rc = spawnChild(spec, &pid); rc != 0) return startFailure(program, rc);
  inR.reset();
  outW.reset();
  errW.reset();

  RunOutput result;
  fcntl(inW.get(), F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (opts.stdinData.empty()) inW.reset();
  UniqueFd pidFd = openPidFd(pid);
  const auto deadline = Clock::now() + opts.timeout;
  // Once the child has exited, output still held open by something it left running is read
  // for a short while only.
  auto drainUntil = Clock::time_point::max();
  bool exited = false;

  while (outR.valid() || errR.valid()) {
    const auto now = Clock::now();
    if (now >= deadline) {
      result.timedOut = true;
      break;
    }
    if (now >= drainUntil) break;
    pollfd fds[4];
    int n = 0;
    auto add = [&](const UniqueFd& fd, short events) {
      if (fd.valid()) fds[n++] = pollfd{fd.get(), events, 0};
    };
    add(outR, POLLIN);
    add(errR, POLLIN);
    add(inW, POLLOUT);
    if (!exited) add(pidFd, POLLIN);
    const auto wait = std::min(deadline, drainUntil) - now;
    const int ms = static_cast<int>(std::min<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1, 1000));
    if (poll(fds, n, ms) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == inW.get()) {
        const ssize_t w =
            write(fd, opts.stdinData.data() + written, opts.stdinData.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == opts.stdinData.size()) {
          inW.reset();
        }
      } else if (pidFd.valid() && fd == pidFd.get()) {
        exited = true;
        drainUntil = Clock::now() + std::chrono::seconds(5);
      } else {
        char buf[65536];
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r > 0) {
          (fd == outR.get() ? result.out : result.err).append(buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          (fd == outR.get() ? outR : errR).reset();
        }
      }
    }
  }
  inW.reset();
  outR.reset();
  errR.reset();

  int status = 0;
  // Output is closed; the child normally exits right after. Enforce the deadline all the same.
  if (result.timedOut || !reapBy(pid, deadline, &status)) {
    result.timedOut = true;
    status = killAndReap(pid);
  }
  setExit(status, &result);
  return result;
}

std::string buildDir() {
  std::string dir = envOr("BF_BUILD_DIR");
  if (!dir.empty()) return dir;
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

std::string sourceDir() {
  std::string dir = envOr("BF_SOURCE_DIR");
  if (!dir.empty()) return dir;
  std::ifstream cache(buildDir() + "/CMakeCache.txt");
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return "";
}

std::string blobferryPath() { return buildDir() + "/blobferry"; }
std::string helpersDir() { return buildDir() + "/helpers"; }

RunOutput runBlobferry(const std::vector<std::string>& args, const RunOptions& opts) {
  return runProgram(blobferryPath(), args, opts);
}

TempDir::TempDir() {
  std::string base = envOr("TMPDIR", "/tmp");
  std::string templ = base + "/bf-itest-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp under " << base << ": " << std::strerror(errno);
  }
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (!ec) return;
  // A test made something unreadable or unwritable: give the owner access back, then retry.
  nftw(
      path_.c_str(),
      [](const char* p, const struct stat* st, int type, FTW*) {
        if (type == FTW_D || type == FTW_DNR) chmod(p, (st->st_mode & 07777) | S_IRWXU);
        return 0;
      },
      16, FTW_PHYS);
  fs::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view rel) const { return path_ + "/" + std::string(rel); }

std::string TempDir::write(std::string_view rel, std::string_view content) const {
  const std::string p = file(rel);
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f.flush()) ADD_FAILURE() << "cannot write " << p;
  return p;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    ADD_FAILURE() << "cannot read " << path << ": " << std::strerror(errno);
    return "";
  }
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool storesOverTls() { return envOr("BF_STORES_OVER_TLS") == "1"; }

namespace {
// Run over TLS, the program (in this process and in the children) trusts the run's CA. Set
// before main, while no other thread can read the environment.
[[maybe_unused]] const bool kTrustTestCa = [] {
  if (storesOverTls() && !envOr("BF_TEST_CA").empty()) {
    setenv("SSL_CERT_FILE", envOr("BF_TEST_CA").c_str(), 1);
  }
  return true;
}();
}  // namespace

const StoreEnv& storeEnv() {
  static const StoreEnv env = [] {
    StoreEnv e;
    const bool tls = storesOverTls();
    e.s3Endpoint = envOr(tls ? "BF_S3_HTTPS_ENDPOINT" : "BF_S3_ENDPOINT");
    e.s3AccessKey = envOr("BF_S3_ACCESS_KEY");
    e.s3SecretKey = envOr("BF_S3_SECRET_KEY");
    e.s3Region = envOr("BF_S3_REGION");
    e.azEndpoint = envOr(tls ? "BF_AZ_HTTPS_ENDPOINT" : "BF_AZ_ENDPOINT");
    e.azAccount = envOr("BF_AZ_ACCOUNT");
    e.azKey = envOr("BF_AZ_KEY");
    e.storesDir = envOr("BF_STORES_DIR");
    e.clientScript = envOr("BF_STORE_CLIENT");
    e.s3HttpsEndpoint = envOr("BF_S3_HTTPS_ENDPOINT");
    e.azHttpsEndpoint = envOr("BF_AZ_HTTPS_ENDPOINT");
    e.s3OtherNameEndpoint = envOr("BF_S3_OTHER_NAME_ENDPOINT");
    e.vhbBucket = envOr("BF_S3_HTTPS_VHB_BUCKET");
    e.testCa = envOr("BF_TEST_CA");
    e.testCaDir = envOr("BF_TEST_CA_DIR");
    e.s3PlainEndpoint = envOr("BF_S3_ENDPOINT");
    return e;
  }();
  return env;
}

std::string storesMissingReason() {
  static const char* const kNames[] = {"BF_S3_ENDPOINT",
                                       "BF_S3_ACCESS_KEY",
                                       "BF_S3_SECRET_KEY",
                                       "BF_S3_REGION",
                                       "BF_AZ_ENDPOINT",
                                       "BF_AZ_ACCOUNT",
                                       "BF_AZ_KEY",
                                       "BF_STORES_DIR",
                                       "BF_STORE_CLIENT",
                                       "BF_S3_HTTPS_ENDPOINT",
                                       "BF_AZ_HTTPS_ENDPOINT",
                                       "BF_S3_OTHER_NAME_ENDPOINT",
                                       "BF_S3_HTTPS_VHB_BUCKET",
                                       "BF_TEST_CA",
                                       "BF_TEST_CA_DIR"};
  std::string missing;
  for (const char* name : kNames) {
    if (envOr(name).empty()) missing += (missing.empty() ? "" : " ") + std::string(name);
  }
  if (!missing.empty()) {
    return "the local test stores are not configured (missing " + missing +
           "): run the tests through tests/run-ctest.sh, or start them with tests/stores/up.sh "
           "RUNDIR and export RUNDIR/env";
  }
  if (access(storeEnv().clientScript.c_str(), R_OK) != 0) {
    return "BF_STORE_CLIENT names a missing file: " + storeEnv().clientScript;
  }
  return "";
}

bool allowNoStores() { return envOr("BF_ALLOW_NO_STORES") == "1"; }

std::string uniqueBucketName(std::string_view tag) {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}() & 0xffff;
  std::string clean;
  for (char c : tag) {
    const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const bool ok = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9');
    if (ok) {
      clean += l;
    } else if (!clean.empty() && clean.back() != '-') {
      clean += '-';
    }
  }
  char suffix[48];
  snprintf(suffix, sizeof suffix, "-%d-%u-%04x", static_cast<int>(getpid()), ++counter, salt);
  const size_t room = 63 - 3 - std::strlen(suffix);
  if (clean.size() > room) clean.resize(room);
  while (!clean.empty() && clean.back() == '-') clean.pop_back();
  if (clean.empty()) clean = "t";
  return "bf-" + clean + suffix;
}

RunOutput storeClient(const std::vector<std::string>& args, const std::string& stdinData) {
  const std::string why = storesMissingReason();
  if (!why.empty()) {
    RunOutput r;
    r.err = why;
    return r;
  }
  return runStoreClient(args, stdinData, RunOptions().timeout);
}

std::string storeClientOk(const std::vector<std::string>& args, const std::string& stdinData) {
  RunOutput r = storeClient(args, stdinData);
  if (r.status != 0) {
    std::string cmd;
    for (const auto& a : args) cmd += " " + a;
    ADD_FAILURE() << "store client" << cmd << " failed: " << r.describe();
  }
  return r.out;
}

void ClientBucketTest::SetUp() {
  StoreTest::SetUp();
  if (HasFatalFailure() || IsSkipped()) return;
  bucket_ = uniqueBucketName(bucketTag());
  storeClientOk({"s3", "mb", bucket_});
}

JsonValue ClientBucketTest::putAndHead(const std::string& key, const std::string& data,
                                       const std::vector<std::string>& meta) {
  std::vector<std::string> a = {"s3", "put", bucket_, key, "-"};
  a.insert(a.end(), meta.begin(), meta.end());
  storeClientOk(a, data);
  std::optional<JsonValue> j = JsonValue::parse(storeClientOk({"s3", "head", bucket_, key}));
  EXPECT_TRUE(j.has_value()) << "no head answer for " << key;
  return j.value_or(JsonValue());
}

void ClientBucketTest::TearDown() {
  if (!bucket_.empty()) storeClient({"s3", "rb", bucket_, "--force"});
}

}  // namespace bf::itest
