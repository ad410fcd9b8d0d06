#include "src/ops/azure/copy_wait.h"

#include <algorithm>
#include <thread>

namespace bf {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstPause{50};
constexpr milliseconds kLongestPause{2000};
constexpr milliseconds kDefaultBound = std::chrono::minutes(8);

std::string describeState(const azure::BlobProperties& p) {
  std::string s = p.copyStatus.empty() ? "<none>" : p.copyStatus;
  if (auto d = findHeader(p.headers, "x-ms-copy-status-description"); d && !d->empty()) {
    s += " (" + *d + ")";
  }
  return s;
}

}  // namespace

CopyVerdict copyVerdict(std::string_view status) {
  if (status == "success") return CopyVerdict::kDone;
  if (status == "pending") return CopyVerdict::kPending;
  return CopyVerdict::kFailed;
}

milliseconds copyPollPause(int poll) {
  milliseconds p = kFirstPause;
  for (int i = 0; i < poll && p < kLongestPause; ++i) p *= 2;
  return std::min(p, kLongestPause);
}

CopyStep nextCopyStep(std::string_view status, int polls, milliseconds elapsed,
                      milliseconds bound) {
  CopyStep step;
  switch (copyVerdict(status)) {
    case CopyVerdict::kDone:
      step.action = CopyStep::Action::kDone;
      return step;
    case CopyVerdict::kFailed:
      step.action = CopyStep::Action::kFailed;
      return step;
    case CopyVerdict::kPending:
      break;
  }
  if (elapsed >= bound) {
    step.action = CopyStep::Action::kTimedOut;
    return step;
  }
  // The last pause ends at the bound, so that the final answer is still asked for.
  step.pause = std::min(copyPollPause(polls), bound - elapsed);
  return step;
}

milliseconds copyWaitBound(int64_t partSizeKib) {
  const int64_t minutes = partSizeKib / 1024;
  if (minutes <= 0) return kDefaultBound;
  return std::chrono::minutes(minutes);
}

Err awaitCopy(const azure::AzureContext& client, const std::string& container,
              const std::string& blob, const azure::CopyStart& start, milliseconds bound,
              const ErrorLogInfo* log) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point began = Clock::now();
  std::string status = start.copyStatus;
  std::string state = status.empty() ? "<none>" : status;
  for (int polls = 0;; ++polls) {
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - began);
    const CopyStep step = nextCopyStep(status, polls, elapsed, bound);
    switch (step.action) {
      case CopyStep::Action::kDone:
        return nullptr;
      case CopyStep::Action::kFailed:
        return std::make_shared<CopyNotDoneError>("copy onto " + blob + " ended with status " +
                                                  state);
      case CopyStep::Action::kTimedOut:
        return std::make_shared<CopyNotDoneError>("copy onto " + blob + " still pending after " +
                                                  std::to_string(bound.count()) + " ms");
      case CopyStep::Action::kPoll:
        break;
    }
    std::this_thread::sleep_for(step.pause);
    azure::BlobProperties props;
    if (Err e = client.getBlobProperties(container, blob, &props)) return e;
    // Another copy onto the same blob replaces ours; its outcome says nothing about ours.
    const auto id = findHeader(props.headers, "x-ms-copy-id");
    if (!start.copyId.empty() && id && *id != start.copyId) {
      return std::make_shared<CopyNotDoneError>("copy onto " + blob +
                                                " was replaced by another copy");
    }
    status = props.copyStatus;
    state = describeState(props);
    Debuglog(log, "copy wait: %v status %v after %v requests", blob, state, polls + 1);
  }
}

}  // namespace bf
