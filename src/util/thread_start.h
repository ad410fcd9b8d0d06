// Starting a thread without letting a refusal end the process.
//
// The std::thread and std::jthread constructors throw std::system_error when the system refuses
// a new thread (EAGAIN at the process or user limit) and std::bad_alloc when its state cannot be
// allocated. An exception that escapes a worker pool ends the program through std::terminate, so
// every thread start goes through startThread, which turns the refusal into an error value: the
// caller then fails its request or carries on with the threads it already has.
//
// ThreadStartLimitForTest lets tests make starts fail on demand (root ignores RLIMIT_NPROC, so a
// real limit cannot be relied on).
//
// Thread-safe.
#pragma once

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "src/errors/error.h"

namespace bf {

namespace thread_start_internal {
// The refusal a test asked for, or null (one atomic load when no test limit is active).
Err injectedRefusal();
Err refusalError(int errnum);
int errnoOf(const std::system_error& e);
}  // namespace thread_start_internal

// Starts fn on a new thread and moves it into *out, which must not hold a running thread
// (std::thread would terminate on overwriting one). On refusal returns a SyscallError for
// "pthread_create" with the system's errno, leaves *out as it was and never runs fn.
template <class Thread, class F>
Err startThread(Thread* out, F&& fn) {
  if (Err e = thread_start_internal::injectedRefusal()) return e;
  try {
    *out = Thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return thread_start_internal::refusalError(thread_start_internal::errnoOf(e));
  } catch (const std::bad_alloc&) {
    return thread_start_internal::refusalError(ENOMEM);
  }
  return nullptr;
}

// While an object of this type lives, `allowed` more thread starts succeed through startThread
// (in any thread of the process) and every start after them is refused with EAGAIN. For tests
// only; one at a time.
class ThreadStartLimitForTest {
 public:
  explicit ThreadStartLimitForTest(int allowed);
  ~ThreadStartLimitForTest();
  ThreadStartLimitForTest(const ThreadStartLimitForTest&) = delete;
  ThreadStartLimitForTest& operator=(const ThreadStartLimitForTest&) = delete;
};

}  // namespace bf
