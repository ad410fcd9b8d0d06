// Running a helper command: vfork and exec with an argument vector (no shell), the program's
// environment, optional bytes on standard input, standard output captured or discarded,
// standard error discarded. The child is always waited for. No descriptor of ours leaks into
// the child (every descriptor the program opens is O_CLOEXEC).
//
// Thread-safe: each call owns its pipes and child.
#pragma once

#include <string>
#include <vector>

#include "src/errors/error.h"

namespace bf {

struct RunRequest {
  std::string path;               // absolute path of the program
  std::vector<std::string> args;  // arguments after argv[0] (argv[0] is `path`)
  std::string stdinData;          // written to the child's standard input, then closed
  bool captureStdout = false;     // otherwise standard output goes to /dev/null
};

struct RunResult {
  // Captured standard output (only with captureStdout). Reading stops at a line longer than
  // kMaxOutputLine bytes; the child is still waited for.
  std::string out;
};

inline constexpr size_t kMaxOutputLine = 64 * 1024;

// Runs the command and waits for it. Returns null when it exited with status 0, else a
// HelperRunError (exited with status, signalled, or failed to start).
Err runCommand(const RunRequest& req, RunResult* result = nullptr);

// Sets SIGPIPE to be ignored for the whole process, so that a write to a closed pipe or socket
// fails with EPIPE instead of ending the program. Called once by main before any thread starts.
// (runCommand does not depend on it: it keeps SIGPIPE blocked in its own thread while it
// writes a child's standard input, and the child starts with SIGPIPE at its default action.)
void ignoreSigpipe();

// Directory of the file system's helper commands: $BLOBFERRY_HELPER_DIR, default
// "/usr/hvd/krov/bin".
std::string helperDir();
// Full path of a helper command in helperDir().
std::string helperPath(const std::string& name);

}  // namespace bf
