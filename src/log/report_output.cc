#include "src/log/report_output.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "src/errors/system_errors.h"

namespace bf {
namespace {

std::mutex reportMu;  // one report at a time on standard output

// Writes all of data; returns 0 or an errno value.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

void writeReportBlock(std::string_view block) {
  int err = 0;
  {
    std::lock_guard<std::mutex> g(reportMu);
    err = writeAll(STDOUT_FILENO, block);
  }
  if (err != 0) {
    writeAll(STDERR_FILENO,
             "Error writing the report: " + SyscallError("write", err).text() + "\n");
  }
}

}  // namespace bf
