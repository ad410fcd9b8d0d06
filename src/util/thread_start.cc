#include "src/util/thread_start.h"

#include <atomic>
#include <cerrno>

#include "src/errors/system_errors.h"

namespace bf {
namespace {

// Starts left before the test limit refuses; negative: no limit.
std::atomic<int> startsLeft{-1};

}  // namespace

namespace thread_start_internal {

Err injectedRefusal() {
  int left = startsLeft.load(std::memory_order_acquire);
  while (left >= 0) {
    if (left == 0) return refusalError(EAGAIN);
    if (startsLeft.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) break;
  }
  return nullptr;
}

Err refusalError(int errnum) { return std::make_shared<SyscallError>("pthread_create", errnum); }

int errnoOf(const std::system_error& e) {
  // libstdc++ reports pthread_create's result in the generic category; anything else is named
  // as the usual refusal.
  const std::error_category& cat = e.code().category();
  if ((cat == std::generic_category() || cat == std::system_category()) && e.code().value() > 0) {
    return e.code().value();
  }
  return EAGAIN;
}

}  // namespace thread_start_internal

ThreadStartLimitForTest::ThreadStartLimitForTest(int allowed) {
  startsLeft.store(allowed < 0 ? 0 : allowed, std::memory_order_release);
}

ThreadStartLimitForTest::~ThreadStartLimitForTest() {
  startsLeft.store(-1, std::memory_order_release);
}

}  // namespace bf
