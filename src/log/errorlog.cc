#include "src/log/errorlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "src/errors/system_errors.h"
#include "src/platform/proc/run.h"
#include "src/util/pathname.h"
#include "src/util/timefmt.h"
#include "src/util/write_all.h"

namespace bf {
namespace {

// The command name is set once at start-up; the lock only keeps a late change well defined.
std::mutex& cmdNameMutex() {
  static std::mutex m;
  return m;
}
std::string& cmdNameStore() {
  static std::string name = "blobferry";
  return name;
}

// Writes the whole text to standard error, one write call unless the kernel takes less.
void writeStderr(const std::string& text) { (void)writeAll(STDERR_FILENO, text); }

// Appends one line to the log file: open, one write, close. Failures go to standard error;
// after a failed open the write and close fail too, as with a file that was never opened.
void appendToLogFile(const std::string& logfile, const std::string& line) {
  const std::string path = cleanPath(logfile);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int openErrno = errno;
    const std::string invalid = errnoText(EINVAL);
    writeStderr(Sprintf("error opening file: %v\n", PathError("open", path, openErrno).text()));
    writeStderr(Sprintf("error writing file: %v - %v\n", invalid, path));
    writeStderr(Sprintf("error closing file: %v\n", invalid));
    return;
  }
  if (int err = writeAll(fd, line)) {
    writeStderr(
        Sprintf("error writing file: %v - %v\n", PathError("write", path, err).text(), path));
  }
  if (::close(fd) != 0 && errno != EINTR) {
    writeStderr(Sprintf("error closing file: %v\n", PathError("close", path, errno).text()));
  }
}

// Tracing mode: one run of the entry-creation helper with "-T" and the quoted line.
void traceThroughHelper(const std::string& streamLine) {
  RunRequest req;
  req.path = helperPath("nodeforge");
  req.args = {"-T", "\"" + streamLine + "\"\n"};
  if (Err e = runCommand(req); e) {
    writeStderr(Sprintf("error executing %v -T: %v - %v\n", req.path, e, streamLine));
  }
}

}  // namespace

void setCmdName(std::string name) {
  std::lock_guard<std::mutex> lock(cmdNameMutex());
  cmdNameStore() = std::move(name);
}

std::string cmdName() {
  std::lock_guard<std::mutex> lock(cmdNameMutex());
  return cmdNameStore();
}

std::string fileFormLine(const std::string& message) {
  return formatLogTime(std::chrono::system_clock::now()) + ": [E] " + baseName(cmdName()) + ": " +
         message + "\n";
}

std::string streamFormLine(const ErrorLogInfo& info, const std::string& message) {
  std::string line = baseName(cmdName()) + ": reqId " + info.ReqIdStr + " " + message;
  std::erase(line, '\n');
  return line;
}

void writeLogLine(const ErrorLogInfo* info, bool isError, const std::string& message) {
  if (info == nullptr) return;
  if (info->LogFileEnabled) {
    if (isError || info->VerboseFlag) appendToLogFile(info->Logfile, fileFormLine(message));
    return;
  }
  if (!info->VerboseFlag) return;
  if (info->VerboseMode == 0) {
    traceThroughHelper(streamFormLine(*info, message));
  } else if ((info->VerboseMode == 1 && isError) || info->VerboseMode >= 2) {
    writeStderr(streamFormLine(*info, message) + "\n");
  }
}

}  // namespace bf
