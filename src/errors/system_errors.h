// File-side error values: failed operations on paths and failed helper-command runs.
// Immutable; safe to share between threads.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "src/errors/error.h"

namespace bf {

// The system's text for an error number, written the way Go writes it ("no such file or
// directory"): the C library's message with a lower-case first letter. Thread-safe.
inline std::string errnoText(int errnum) {
  char buf[128];
  std::string t = strerror_r(errnum, buf, sizeof buf);  // GNU form: returns the message
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

// A signal's description the way Go writes it ("killed", "terminated"), or "signal N" for a
// number the C library does not know. Thread-safe.
inline std::string signalText(int signo) {
  const char* d = sigdescr_np(signo);
  if (d == nullptr) return "signal " + std::to_string(signo);
  std::string t = d;
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

// A failed system call on one path (open, stat, write, truncate, chmod, ...), like Go's
// *PathError: "<op> <path>: <strerror>".
class PathError : public Error {
 public:
  PathError(std::string op, std::string path, int errnum)
      : op_(std::move(op)), path_(std::move(path)), errno_(errnum) {}
  std::string text() const override { return op_ + " " + path_ + ": " + errnoText(errno_); }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int errnum() const { return errno_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

// A failed system call on two paths (rename, link): "<op> <old> <new>: <strerror>". Its errno
// does not become an exit status.
class LinkError : public Error {
 public:
  LinkError(std::string op, std::string from, std::string to, int errnum)
      : op_(std::move(op)), from_(std::move(from)), to_(std::move(to)), errno_(errnum) {}
  std::string text() const override {
    return op_ + " " + from_ + " " + to_ + ": " + errnoText(errno_);
  }
  int errnum() const { return errno_; }

 private:
  std::string op_;
  std::string from_;
  std::string to_;
  int errno_;
};

// A system call failure not tied to a path (pipe, fork, ...).
class SyscallError : public Error {
 public:
  SyscallError(std::string call, int errnum) : call_(std::move(call)), errno_(errnum) {}
  std::string text() const override { return call_ + ": " + errnoText(errno_); }
  int errnum() const { return errno_; }

 private:
  std::string call_;
  int errno_;
};

inline Err pathError(std::string op, std::string path, int errnum = errno) {
  return std::make_shared<PathError>(std::move(op), std::move(path), errnum);
}

// The outcome of a helper command that did not succeed.
class HelperRunError : public Error {
 public:
  enum class Kind {
    kExited,       // ran and exited with a non-zero status
    kSignaled,     // ended by a signal
    kStartFailed,  // could not be started (missing, not executable, spawn failure)
  };

  static std::shared_ptr<HelperRunError> exited(std::string path, int status) {
    return std::make_shared<HelperRunError>(Kind::kExited, std::move(path), status, 0);
  }
  static std::shared_ptr<HelperRunError> signaled(std::string path, int signo) {
    return std::make_shared<HelperRunError>(Kind::kSignaled, std::move(path), -1, signo);
  }
  static std::shared_ptr<HelperRunError> startFailed(std::string path, int errnum) {
    return std::make_shared<HelperRunError>(Kind::kStartFailed, std::move(path), -1, errnum);
  }

  HelperRunError(Kind kind, std::string path, int status, int detail)
      : kind_(kind), path_(std::move(path)), status_(status), detail_(detail) {}

  std::string text() const override {
    switch (kind_) {
      case Kind::kExited:
        return "exit status " + std::to_string(status_);
      case Kind::kSignaled:
        return "signal: " + signalText(detail_);
      case Kind::kStartFailed:
        return "fork/exec " + path_ + ": " + errnoText(detail_);
    }
    return "";
  }

  Kind kind() const { return kind_; }
  // Whether the helper ran at all (exited or was signalled).
  bool ran() const { return kind_ != Kind::kStartFailed; }
  // Exit status; -1 when signalled or not started.
  int exitStatus() const { return status_; }
  const std::string& path() const { return path_; }

 private:
  Kind kind_;
  std::string path_;
  int status_;
  int detail_;  // signal number or errno
};

}  // namespace bf
