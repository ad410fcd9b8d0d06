// Process entry: chooses between one request from the command line (single-shot mode) and the
// request server (-daemon), and exits with the request's status.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "src/frontend/request_server.h"
#include "src/frontend/runner.h"
#include "src/platform/http/curl_global.h"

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

[[noreturn]] void runServer(int inFd, int outFd) {
  auto writer = std::make_shared<bf::AnswerWriter>(outFd);
  bf::serveRequests(inFd, writer, bf::ZELTransferExitWithIntStatus);
  // "quit" or the end of the request stream: requests still running are abandoned.
  std::_Exit(0);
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
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = bf::ZELTransferExitWithIntStatus("0", args, nullptr);
  return status & 0xFF;
}
