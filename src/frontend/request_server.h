// The request server: reads request lines from one descriptor, hands every request at once to
// the request workers (RequestWorkers: no cap on requests running together), and answers each with
// "<id>:<status>\n" on another descriptor, one answer at a time under a lock, written at once.
//
// The server stops on the line "quit" or when the request stream ends. After "quit" the caller
// ends the process at once: requests still running are abandoned and get no answer. At the end
// of the stream every running request is waited for, so each one is answered before the process
// ends.
//
// The reading thread owns the workers; each request uses only what it was given (its words, the
// shared writer, its copy of the runner).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/request/file_slot.h"

namespace bf {

// Runs one request: identifier, arguments, file slot; returns its exit status.
using RequestRunner =
    std::function<int(const std::string& id, const std::vector<std::string>& args, FileSlot*)>;

// The shared answer stream: one descriptor and the lock that serialises answers. Thread-safe.
class AnswerWriter {
 public:
  explicit AnswerWriter(int fd) : fd_(fd) {}
  // Writes "<id>:<status>\n" under the lock; failures are reported on standard error.
  void answer(const std::string& id, int status);

 private:
  int fd_;
  std::mutex mu_;
};

// Runs one request line's words and answers it; closes the file a download left in the slot
// after the answer has been written.
void processRequest(const std::vector<std::string>& words, AnswerWriter& writer,
                    const RequestRunner& run);

enum class ServerEnd {
  kQuit,        // "quit": requests still running were left to run (their workers detached)
  kEndOfInput,  // the stream ended or failed: every request has been answered
};

// Reads requests from inFd and runs each line's request at once on a worker thread. A request whose
// thread cannot be started is served in the reading thread. Returns how the server ended; the
// caller ends the process.
ServerEnd serveRequests(int inFd, std::shared_ptr<AnswerWriter> writer, RequestRunner run);

}  // namespace bf
