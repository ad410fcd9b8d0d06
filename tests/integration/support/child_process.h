// Starting and ending the child processes of the integration tests, shared by the program
// runner (runProgram) and the store client's server: every child gets a process group of its
// own (so that a kill reaches whatever it started), an empty signal mask and SIGPIPE at its
// default, whatever the test process has; a child is always reaped.
// Plain functions; safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "src/util/unique_fd.h"
#include "tests/integration/support/itest.h"

namespace bf::itest {

struct ChildSpec {
  std::string program;                    // a path, or a bare name looked up in PATH
  std::vector<std::string> argv;          // argv[0] included
  std::vector<std::string> env;           // "NAME=value" entries: the child's whole environment
  std::vector<std::pair<int, int>> dups;  // (our descriptor, the child's number), in order
  std::string cwd;                        // empty: ours
};

// A pipe whose two ends close on exec (a child gets an end only through ChildSpec::dups); false
// when none can be made.
bool makePipe(UniqueFd* readEnd, UniqueFd* writeEnd);

// This process's environment, less the variables named in `unset` and in `set`, with `set`
// added: a child's whole environment.
std::vector<std::string> childEnvironment(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& unset = {});

// Starts the child; 0 with its pid, or the errno value of the failure. The first call makes
// this process ignore SIGPIPE, so that writing to a child that ended fails with EPIPE.
int spawnChild(const ChildSpec& spec, pid_t* pid);

// Waits until the child ends or the deadline passes, polling; true with its wait status when
// it ended (or could not be waited for: then *waitStatus is 0).
bool reapBy(pid_t pid, std::chrono::steady_clock::time_point deadline, int* waitStatus);

// Kills the child's process group and the child, and reaps it; its wait status.
int killAndReap(pid_t pid);

// The exit status (128+N for signal N) and the signal of a wait status.
void setExit(int waitStatus, RunOutput* out);

}  // namespace bf::itest
