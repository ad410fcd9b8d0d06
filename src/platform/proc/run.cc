#include "src/platform/proc/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "src/errors/system_errors.h"
#include "src/util/unique_fd.h"

extern char** environ;

namespace bf {
namespace {

constexpr const char* kDefaultHelperDir = "/usr/hvd/krov/bin";
constexpr size_t kReadChunk = 64 * 1024;

// A pipe whose two ends are close-on-exec; the child gets its end through a dup2 action of
// posix_spawn, which clears close-on-exec on the target descriptor only.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

int makePipe(Pipe* p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  p->read.reset(fds[0]);
  p->write.reset(fds[1]);
  return 0;
}

int setNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return errno;
  return 0;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    actionsOk_ = posix_spawn_file_actions_init(&actions_) == 0;
    attrOk_ = posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actionsOk_) posix_spawn_file_actions_destroy(&actions_);
    if (attrOk_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return actionsOk_ && attrOk_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actionsOk_ = false;
  bool attrOk_ = false;
};

// Blocks SIGPIPE in the calling thread for its lifetime. A write to a pipe whose reader has
// gone then fails with EPIPE; the SIGPIPE that the write raised for this thread is taken off
// the pending set before the old mask returns, so it is never delivered.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (sawEpipe_ && !wasPending_) {
      struct timespec zero {};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  void sawEpipe() { sawEpipe_ = true; }

 private:
  sigset_t set_;
  sigset_t old_;
  bool wasPending_ = false;
  bool sawEpipe_ = false;
};

// Collects standard output and stops keeping it at the first line longer than kMaxOutputLine:
// the output then holds the complete lines before that line, and the rest is read and dropped
// so that the child can finish normally.
class OutputCollector {
 public:
  explicit OutputCollector(std::string* out) : out_(out) {}

  void add(const char* data, size_t n) {
    if (stopped_) return;
    size_t from = out_->size();
    out_->append(data, n);
    for (;;) {
      const void* nl = std::memchr(out_->data() + from, '\n', out_->size() - from);
      if (nl == nullptr) break;
      size_t pos = static_cast<const char*>(nl) - out_->data();
      if (pos - lineStart_ > kMaxOutputLine) return stop();
      lineStart_ = pos + 1;
      from = lineStart_;
    }
    if (out_->size() - lineStart_ > kMaxOutputLine) stop();
  }

 private:
  void stop() {
    out_->resize(lineStart_);
    stopped_ = true;
  }

  std::string* out_;
  size_t lineStart_ = 0;
  bool stopped_ = false;
};

// Feeds stdinData through `in` (may be invalid when there is nothing to write) and reads `out`
// (may be invalid when output is not captured) until the input is written or refused and the
// output has reached its end.
void pump(UniqueFd& in, const std::string& data, UniqueFd& out, std::string* captured) {
  SigpipeGuard guard;
  OutputCollector collector(captured);
  size_t written = 0;
  char buf[kReadChunk];
  while (in.valid() || out.valid()) {
    struct pollfd pfd[2];
    int n = 0;
    int inIdx = -1;
    int outIdx = -1;
    if (in.valid()) {
      inIdx = n;
      pfd[n++] = {in.get(), POLLOUT, 0};
    }
    if (out.valid()) {
      outIdx = n;
      pfd[n++] = {out.get(), POLLIN, 0};
    }
    if (poll(pfd, n, -1) < 0) {
      if (errno == EINTR) continue;
      // poll cannot fail on valid descriptors except for lack of memory; give up on the
      // pipes, the child is still waited for.
      in.reset();
      out.reset();
      break;
    }
    if (inIdx >= 0 && pfd[inIdx].revents != 0) {
      ssize_t w = ::write(in.get(), data.data() + written, data.size() - written);
      if (w > 0) {
        written += static_cast<size_t>(w);
        if (written == data.size()) in.reset();
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        // EPIPE: the child ended or closed its input without reading everything.
        if (errno == EPIPE) guard.sawEpipe();
        in.reset();
      }
    }
    if (outIdx >= 0 && pfd[outIdx].revents != 0) {
      ssize_t r = ::read(out.get(), buf, sizeof buf);
      if (r > 0) {
        collector.add(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        out.reset();
      }
    }
  }
}

int waitChild(pid_t pid, int* status) {
  for (;;) {
    if (waitpid(pid, status, 0) == pid) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

void ignoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

Err runCommand(const RunRequest& req, RunResult* result) {
  RunResult scratch;
  RunResult* res = result ? result : &scratch;
  res->out.clear();

  Pipe inPipe;
  Pipe outPipe;
  bool feedInput = !req.stdinData.empty();
  if (feedInput) {
    if (int e = makePipe(&inPipe); e != 0) return HelperRunError::startFailed(req.path, e);
    if (int e = setNonBlocking(inPipe.write.get()); e != 0) {
      return HelperRunError::startFailed(req.path, e);
    }
  }
  if (req.captureStdout) {
    if (int e = makePipe(&outPipe); e != 0) return HelperRunError::startFailed(req.path, e);
  }

  SpawnSetup setup;
  if (!setup.ok()) return HelperRunError::startFailed(req.path, ENOMEM);
  posix_spawn_file_actions_t* fa = setup.actions();
  int e = 0;
  if (feedInput) {
    e = posix_spawn_file_actions_adddup2(fa, inPipe.read.get(), STDIN_FILENO);
  } else {
    e = posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (e == 0) {
    if (req.captureStdout) {
      e = posix_spawn_file_actions_adddup2(fa, outPipe.write.get(), STDOUT_FILENO);
    } else {
      e = posix_spawn_file_actions_addopen(fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
  }
  if (e == 0) e = posix_spawn_file_actions_addopen(fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // The child starts with no blocked signals and SIGPIPE at its default action, whatever the
  // calling thread had.
  sigset_t none;
  sigset_t deflt;
  sigemptyset(&none);
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGPIPE);
  if (e == 0) e = posix_spawnattr_setsigmask(setup.attr(), &none);
  if (e == 0) e = posix_spawnattr_setsigdefault(setup.attr(), &deflt);
  if (e == 0) {
    e = posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (e != 0) return HelperRunError::startFailed(req.path, e);

  std::vector<char*> argv;
  argv.reserve(req.args.size() + 2);
  argv.push_back(const_cast<char*>(req.path.c_str()));
  for (const auto& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec (missing program, no permission) as its result.
  e = posix_spawn(&pid, req.path.c_str(), fa, setup.attr(), argv.data(), environ);
  if (e != 0) return HelperRunError::startFailed(req.path, e);

  // Our copies of the child's ends must go, or we would never see end of output / a reader
  // that has gone away.
  inPipe.read.reset();
  outPipe.write.reset();
  pump(inPipe.write, req.stdinData, outPipe.read, &res->out);

  int status = 0;
  if (int we = waitChild(pid, &status); we != 0) return HelperRunError::startFailed(req.path, we);
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? nullptr : HelperRunError::exited(req.path, code);
  }
  if (WIFSIGNALED(status)) return HelperRunError::signaled(req.path, WTERMSIG(status));
  return HelperRunError::exited(req.path, -1);
}

std::string helperDir() {
  const char* d = std::getenv("BLOBFERRY_HELPER_DIR");
  return (d != nullptr && *d != '\0') ? std::string(d) : std::string(kDefaultHelperDir);
}

std::string helperPath(const std::string& name) {
  std::string dir = helperDir();
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace bf
