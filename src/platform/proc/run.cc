#include "src/platform/proc/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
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

// fd moved above the standard descriptors (close-on-exec kept), so that placing the child's
// standard descriptors never overwrites another one the child still needs; -1 with errno when
// it cannot be moved. Only a program started with a standard descriptor closed gets one that low.
int aboveStdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int e = errno;
  ::close(fd);
  errno = e;
  return high;
}

// A pipe whose two ends are close-on-exec; the child gets its end by a dup2, which clears
// close-on-exec on the target descriptor only.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

int makePipe(Pipe* p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  p->read.reset(aboveStdio(fds[0]));
  p->write.reset(aboveStdio(fds[1]));
  return p->read.valid() && p->write.valid() ? 0 : errno;
}

int setNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return errno;
  return 0;
}

// /dev/null, opened once per process (read and write, close-on-exec, above the standard
// descriptors): the standard descriptors of a child that gets no pipe. Invalid when it cannot
// be opened; the child then starts with that descriptor closed.
int devNull() {
  static const int fd = [] { return aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC)); }();
  return fd;
}

// What the child does between vfork and exec, prepared by the parent: the child shares the
// parent's memory and runs on its stack, so it only reads this and makes system calls.
struct ChildPlan {
  const char* path;
  char* const* argv;
  int stdio[3];      // descriptor for standard input, output and error (-1: leave closed)
  sigset_t mask;     // the signal mask the program starts with (empty)
  pid_t parent = 0;  // this process, which the child must not outlive
};

// Makes `from` the child's descriptor `to`, without close-on-exec. dup2 onto itself would keep
// close-on-exec, so that case clears the flag instead.
bool placeFd(int from, int to) {
  if (from < 0) return ::close(to) == 0 || errno == EBADF;
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

// The child after vfork: its standard descriptors, default dispositions for every signal that
// has a handler here (the handler's code is the parent's, and would run in the child until the
// exec replaces it) and for SIGPIPE (ignored here, default for the helper), the empty mask, and
// the exec. Never returns; when the exec fails, its errno goes through `report`, a
// close-on-exec pipe that a successful exec closes without a byte. (A pipe rather than the
// memory that vfork shares: under ThreadSanitizer vfork is a fork.)
//
// The helper is killed when the thread that started it ends, which is only when this process
// dies (the thread waits for its helper): a helper of a request that is gone (killed, or
// abandoned at "quit") must not go on and stamp a cache file after a later request has brought
// it up to date. A parent that died before the death signal was armed is seen by getppid.
[[noreturn]] void runChild(const ChildPlan& plan, int report) {
  int err = 0;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
  if (err == 0 && ::getppid() != plan.parent) ::_exit(127);
  for (int fd = 0; fd < 3 && err == 0; ++fd) {
    if (!placeFd(plan.stdio[fd], fd)) err = errno;
  }
  for (int sig = 1; sig < NSIG && err == 0; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;  // a signal the C library keeps to itself
    if (sig != SIGPIPE && (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN)) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  if (err == 0) {
    ::sigprocmask(SIG_SETMASK, &plan.mask, nullptr);
    ::execve(plan.path, plan.argv, environ);
    err = errno;
  }
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Starts the child with vfork: no copy of the address space and no stack of its own to map and
// unmap (posix_spawn maps one per call and its unmap interrupts every CPU that runs a thread of
// ours), and the parent thread resumes when the exec has happened or failed. Every signal is
// blocked in this thread meanwhile, so none can reach a handler in the child before its
// dispositions are reset. Returns the child's pid, or -1 with *err set (a child that failed to
// exec is waited for).
pid_t startChild(const ChildPlan& plan, int* err) {
  Pipe report;
  if (int e = makePipe(&report); e != 0) {
    *err = e;
    return -1;
  }
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::vfork();
  if (pid == 0) runChild(plan, report.write.get());
  const int forkErrno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    *err = forkErrno;
    return -1;
  }
  report.write.reset();
  int execErrno = 0;
  ssize_t n;
  while ((n = ::read(report.read.get(), &execErrno, sizeof execErrno)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return pid;  // closed by the exec
  *err = n == sizeof execErrno && execErrno != 0 ? execErrno : EIO;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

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
  OutputCollector collector(captured);
  char buf[kReadChunk];
  if (!in.valid()) {  // output only (the usual case): plain blocking reads, no poll per read
    while (out.valid()) {
      ssize_t r = ::read(out.get(), buf, sizeof buf);
      if (r > 0) {
        collector.add(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        out.reset();
      }
    }
    return;
  }
  SigpipeGuard guard;
  size_t written = 0;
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

  std::vector<char*> argv;
  argv.reserve(req.args.size() + 2);
  argv.push_back(const_cast<char*>(req.path.c_str()));
  for (const auto& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  ChildPlan plan{};
  plan.path = req.path.c_str();
  plan.parent = ::getpid();
  plan.argv = argv.data();
  plan.stdio[0] = feedInput ? inPipe.read.get() : devNull();
  plan.stdio[1] = req.captureStdout ? outPipe.write.get() : devNull();
  plan.stdio[2] = devNull();
  sigemptyset(&plan.mask);
  int e = 0;
  const pid_t pid = startChild(plan, &e);
  if (pid < 0) return HelperRunError::startFailed(req.path, e);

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
