// Waiting for a server-side blob copy to finish. Start Copy answers "success" when the service
// copied at once and "pending" when it copies in the background; the destination's properties
// then carry the copy's state. The wait polls them with a growing pause, ends with an error as
// soon as the copy is reported "failed" or "aborted" (or in a state this program does not know,
// or replaced by another copy), and gives up when the request's bound has passed.
//
// The decisions are pure functions so they can be tested without a store. awaitCopy runs on the
// caller's thread and keeps no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/errors/error.h"
#include "src/log/errorlog.h"
#include "src/platform/azure/azure_context.h"

namespace bf {

enum class CopyVerdict { kDone, kPending, kFailed };

// "success" is done, "pending" goes on, anything else ("failed", "aborted", unknown or missing)
// ends the wait with an error.
CopyVerdict copyVerdict(std::string_view status);

// The pause before properties request number `poll` (from 0): 50 ms doubled per poll, at most
// 2 s.
std::chrono::milliseconds copyPollPause(int poll);

// What the wait does next, given the last status seen, the number of properties requests made
// so far, the time spent and the bound: stop (done, failed, timed out) or pause and ask again.
struct CopyStep {
  enum class Action { kDone, kFailed, kTimedOut, kPoll } action = Action::kPoll;
  std::chrono::milliseconds pause{0};  // kPoll: the pause before the next request
};
CopyStep nextCopyStep(std::string_view status, int polls, std::chrono::milliseconds elapsed,
                      std::chrono::milliseconds bound);

// The longest a copy is awaited: as long as one try of a request may last (the block size in
// MiB as minutes, which the Azure context uses as its per-try time-out), or 8 minutes (the
// try time-out of the default block size) when that comes to 0.
std::chrono::milliseconds copyWaitBound(int64_t partSizeKib);

// A copy that ended in another state than "success", or was not done within the bound.
class CopyNotDoneError : public Error {
 public:
  explicit CopyNotDoneError(std::string msg) : msg_(std::move(msg)) {}
  std::string text() const override { return msg_; }

 private:
  std::string msg_;
};

// Awaits the copy onto container/blob that Start Copy answered with `start`. Returns none when
// the copy reached "success"; the properties request's own error when it fails; a
// CopyNotDoneError for a copy that failed, was aborted, was superseded by another copy (another
// copy id), is in an unknown state, or is still pending when the bound has passed.
Err awaitCopy(const azure::AzureContext& client, const std::string& container,
              const std::string& blob, const azure::CopyStart& start,
              std::chrono::milliseconds bound, const ErrorLogInfo* log);

}  // namespace bf
