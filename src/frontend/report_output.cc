#include "src/frontend/report_output.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "src/errors/system_errors.h"

namespace bf {
namespace {

std::mutex writerMu;
ReportBlockWriter installed;  // guarded by writerMu

void writeFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      if (fd != 2)
        writeFd(2, "Error writing the report: " + SyscallError("write", e).text() + "\n");
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void setReportBlockWriter(ReportBlockWriter writer) {
  std::lock_guard<std::mutex> g(writerMu);
  installed = std::move(writer);
}

void writeReportBlock(std::string_view block) {
  ReportBlockWriter w;
  {
    std::lock_guard<std::mutex> g(writerMu);
    w = installed;
  }
  if (w) {
    w(block);
  } else {
    writeFd(1, block);
  }
}

}  // namespace bf
