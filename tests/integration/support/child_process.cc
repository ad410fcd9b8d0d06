/*
 * Starts child processes with posix_spawn and sees them through to their end. A caller prepares
 * the environment and pipes, hands them over in a ChildSpec and gets a pid, which it must pass to
 * reapBy or killAndReap, or the ended child stays a zombie. setExit then turns the wait status
 * into the status and signal of a RunOutput.
 */
#include "tests/integration/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace bf::itest {

std::vector<std::string> childEnvironment(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  // A name in both lists ends up set: its inherited entry is dropped here and the new one appended
  // below.
  auto dropped = [&](const std::string& name) {
    for (const auto& u : unset) {
      if (u == name) return true;
    }
    for (const auto& [k, v] : set) {
      if (k == name) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (!dropped(entry.substr(0, entry.find('=')))) out.push_back(std::move(entry));
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

int spawnChild(const ChildSpec& spec, pid_t* pid) {
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { signal(SIGPIPE, SIG_IGN); });

  // posix_spawn takes null-terminated arrays of writable pointers; these copies own the bytes and
  // must stay unchanged while argv and envp point into them.
  std::vector<std::string> argStore = spec.argv, envStore = spec.env;
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const auto& [from, to] : spec.dups) posix_spawn_file_actions_adddup2(&actions, from, to);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so without this the child would inherit the
  // SIG_IGN set above.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group numbered as the child's pid, which lets killAndReap address it as
  // -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const bool search = spec.program.find('/') == std::string::npos;
  const int rc =
      search ? posix_spawnp(pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data())
             : posix_spawn(pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

bool makePipe(UniqueFd* readEnd, UniqueFd* writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd->reset(fds[0]);
  writeEnd->reset(fds[1]);
  return true;
}

bool reapBy(pid_t pid, std::chrono::steady_clock::time_point deadline, int* waitStatus) {
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      *waitStatus = status;
      return true;
    }
    // With ECHILD, for one, there is no child left to wait for, so polling on could not help.
    if (r < 0 && errno != EINTR) {
      *waitStatus = 0;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(2000);
  }
}

int killAndReap(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Exit code 3 gives status 3 and signal 0; death by SIGKILL gives status 128 + 9 = 137 and signal
// 9.
void setExit(int waitStatus, RunOutput* out) {
  out->status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
  out->signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
}

}  // namespace bf::itest
