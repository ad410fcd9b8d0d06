// The request server: reads request lines from one descriptor, runs every request in its own
// thread, and answers each with "<id>:<status>\n" on another descriptor, one answer at a time
// under a lock, flushed at once.
//
// The server stops on the line "quit" or when the request stream ends: the process exits with
// status 0 at once, abandoning requests that are still running (they get no answer).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/frontend/file_slot.h"

namespace bf {

// Runs one request: identifier, arguments, file slot; returns its exit status.
using RequestRunner =
    std::function<int(const std::string& id, const std::vector<std::string>& args, FileSlot*)>;

// The shared answer stream: one descriptor and the lock that serialises answers.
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

// Reads requests from inFd until "quit" or end of input, starting one detached task per line.
// Returns when the server should stop; the caller ends the process.
void serveRequests(int inFd, std::shared_ptr<AnswerWriter> writer, RequestRunner run);

}  // namespace bf
