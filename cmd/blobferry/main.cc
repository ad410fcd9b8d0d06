// Process entry: chooses between one request from the command line (single-shot mode) and the
// request server (-daemon), and exits with the request's status.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "src/frontend/request_server.h"
#include "src/frontend/runner.h"
#include "src/platform/http/curl_global.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// A descriptor number as given on the command line; a number that does not parse counts as 0.
int descriptorArg(const char* s) {
  std::string_view v(s);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

void fatal(const std::string& what, int errnum) {
  std::string line = "blobferry: " + what + ": " + std::strerror(errnum) + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

// When the answers go to standard output, they move to a descriptor of their own and standard
// output becomes standard error: whatever else writes to standard output (HTTP debug output,
// the writer's trace lines, reports) then never lands between two answers.
int takeAnswerStreamFromStdout() {
  int answers = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (answers < 0) fatal("cannot set up the answer stream", errno);
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    // No standard error either: stray output is discarded.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
      fatal("cannot set up the answer stream", errno);
    }
    ::close(null);
  }
  return answers;
}

[[noreturn]] void runServer(int inFd, int outFd) {
  if (outFd == STDOUT_FILENO) {
    outFd = takeAnswerStreamFromStdout();
    if (inFd == STDOUT_FILENO) inFd = outFd;
  }
  // Key lines of -interactive would be read from the request stream itself.
  bf::setStdinIsRequestStream(inFd == STDIN_FILENO);
  auto writer = std::make_shared<bf::AnswerWriter>(outFd);
  bf::serveRequests(inFd, writer, bf::ZELTransferExitWithIntStatus);
  // After "quit" requests still running are abandoned; at the end of the request stream every
  // request has been answered and its thread joined.
  std::_Exit(0);
}

// Ends a single-shot process once its request is over. Everything it wrote went out through
// descriptors; what stdio may still hold is flushed. The exit handlers are skipped: they would
// only tear down library state (OpenSSL's tables and providers, libcurl's) that the kernel
// frees anyway, and they cost a noticeable share of a short request's time. Sanitizer builds
// still run the leak check that the normal exit would have run.
[[noreturn]] void endProcess(int status) {
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::_Exit(status & 0xFF);
}

}  // namespace

int main(int argc, char** argv) {
  // A helper that exits early must not kill us through a broken pipe.
  ::signal(SIGPIPE, SIG_IGN);
  // libcurl's global state is set up once, before any request thread exists.
  bf::httpGlobalInit();

  if ((argc == 2 || argc == 4) && std::string_view(argv[1]) == "-daemon") {
    if (argc == 2) runServer(0, 1);
    runServer(descriptorArg(argv[2]), descriptorArg(argv[3]));
  }
  int status = 0;
  {
    std::vector<std::string> args(argv + 1, argv + argc);
    status = bf::ZELTransferExitWithIntStatus("0", args, nullptr);
  }
  endProcess(status);
}
