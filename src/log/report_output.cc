#include "src/log/report_output.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "src/errors/system_errors.h"
#include "src/util/write_all.h"

namespace bf {
namespace {

std::mutex reportMu;  // one report at a time on standard output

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
