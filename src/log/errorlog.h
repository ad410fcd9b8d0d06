// The request log. Every log line of a request goes through Errorlog or Debuglog; where it goes
// (log file, standard error, trace lines through the entry-creation helper, or nowhere) depends
// on the request's ErrorLogInfo.
//
// Thread-safe without a lock: a log-file line is one open (O_APPEND, 0600), one write and one
// close; a standard-error line is one write. Failures of the log itself are reported on standard
// error and never change a request's outcome.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/util/gofmt.h"

namespace bf {

// Per-request log settings, created by the request runner and filled from the options.
struct ErrorLogInfo {
  bool LogFileEnabled = false;  // -l, or implied by -logfile
  std::string Logfile;          // -logfile; "logfile" when -l comes alone
  bool VerboseFlag = false;     // -v, or implied by -vm other than 0
  bool DebugWriter = false;     // -debugwriter (read by the block writer only)
  std::string ReqIdStr;         // request identifier; "0" in single-shot mode
  int64_t VerboseMode = 0;      // -vm: 0 trace, 1 errors on stderr, 2+ everything on stderr
};

// Command name used in log lines (only its last path element is written). Default "blobferry".
// Set once at start-up, before any request thread exists.
void setCmdName(std::string name);
std::string cmdName();

// Writes one already formatted line. isError selects the Errorlog column of the routing table.
void writeLogLine(const ErrorLogInfo* info, bool isError, const std::string& message);

// The two line forms (exposed for tests).
std::string fileFormLine(const std::string& message);  // "<time>: [E] <cmd>: <msg>\n"
std::string streamFormLine(const ErrorLogInfo& info, const std::string& message);

// Logs an error line. Without arguments the message is written as it is (percent signs kept).
template <class... A>
void Errorlog(const ErrorLogInfo* info, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    writeLogLine(info, true, std::string(format));
  } else {
    writeLogLine(info, true, Sprintf(format, args...));
  }
}

// Whether a debug line of the request goes anywhere: only with -v (or -vm) does one.
inline bool debugLogOn(const ErrorLogInfo* info) { return info != nullptr && info->VerboseFlag; }

// Logs a debug line. Without arguments the message is written as it is (percent signs kept).
// Without -v nothing is formatted: a request's debug lines would all be thrown away.
template <class... A>
void Debuglog(const ErrorLogInfo* info, std::string_view format, const A&... args) {
  if (!debugLogOn(info)) return;
  if constexpr (sizeof...(A) == 0) {
    writeLogLine(info, false, std::string(format));
  } else {
    writeLogLine(info, false, Sprintf(format, args...));
  }
}

}  // namespace bf
