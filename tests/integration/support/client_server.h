// The independent store client kept running for the life of a test binary: `node client.mjs
// serve` answers one command after another over a pair of pipes, so that Node's start and the
// SDKs' loading (most of a second each time) are paid once per server instead of once per
// command. The commands, their output and their exit statuses are those of the one-shot form.
//
// Thread-safety: a ClientServer serves one caller at a time; runStoreClient() keeps a pool of
// them and may be called from any thread (concurrent callers get servers of their own).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "src/util/unique_fd.h"
#include "tests/integration/support/itest.h"

namespace bf::itest {

class ClientServer {
 public:
  // Starts `node script serve`; nullptr with the reason in *why when it cannot be started.
  static std::unique_ptr<ClientServer> start(const std::string& script, std::string* why);
  // Closes the server's input, which ends it, and waits for it (killed after a short grace).
  ~ClientServer();
  ClientServer(const ClientServer&) = delete;
  ClientServer& operator=(const ClientServer&) = delete;

  // Runs one command: args as after "client.mjs", stdinData as its standard input, the store
  // variables as this process sees them now, relative paths from our working directory.
  // Returns false when the server failed (ended, answered nonsense, ran past the deadline): it is
  // then stopped and *out says what happened (timedOut set for the deadline), and it must not be
  // used again.
  bool call(const std::vector<std::string>& args, const std::string& stdinData,
            std::chrono::steady_clock::time_point deadline, RunOutput* out);

 private:
  ClientServer(pid_t pid, UniqueFd requests, UniqueFd answers)
      : pid_(pid), requests_(std::move(requests)), answers_(std::move(answers)) {}
  // Kills the server (when `kill`) and reaps it; the exit status into *out.
  void stop(bool kill, RunOutput* out);

  pid_t pid_;
  UniqueFd requests_;  // the server's standard input
  UniqueFd answers_;   // its descriptor 3
};

// storeClient() by way of a pooled ClientServer.
RunOutput runStoreClient(const std::vector<std::string>& args, const std::string& stdinData,
                         std::chrono::milliseconds timeout);

}  // namespace bf::itest
