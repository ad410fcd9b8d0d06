#include "src/ops/s3/copy_parts.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "src/platform/s3/part_math.h"
#include "src/util/thread_start.h"

namespace bf {

int64_t copyPartSize(int64_t length, int64_t smallPartSize) {
  return length <= kCopyLargeObject ? smallPartSize : kCopyLargePartSize;
}

int64_t copyPartCount(int64_t length, int64_t partSize) {
  if (length <= 0 || partSize <= 0) return 0;
  return (length + partSize - 1) / partSize;
}

std::string copyRangeText(int64_t index, int64_t partSize, int64_t length) {
  const int64_t first = index * partSize;
  return rangeHeader(first, std::min(first + partSize - 1, length - 1));
}

namespace {

// What the workers share: the next index to hand out and the first failure.
struct PartQueue {
  std::mutex mu;
  int64_t next = 0;
  int64_t end = 0;
  Err failure;

  // The next index, or -1 when all are handed out or a task has failed.
  int64_t take() {
    std::lock_guard<std::mutex> g(mu);
    if (failure || next >= end) return -1;
    return next++;
  }
  void fail(Err e) {
    std::lock_guard<std::mutex> g(mu);
    if (!failure) failure = std::move(e);
  }
};

// Joins every started worker when it goes out of scope.
struct Joiner {
  std::vector<std::thread> threads;
  ~Joiner() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

}  // namespace

Err runCopyParts(int64_t parts, int maxWorkers, const std::function<Err(int64_t)>& task) {
  if (parts <= 0) return nullptr;
  PartQueue queue;
  queue.end = parts;
  auto worker = [&queue, &task] {
    for (int64_t i; (i = queue.take()) >= 0;) {
      if (Err e = task(i)) queue.fail(std::move(e));
    }
  };
  const int64_t workers = std::clamp<int64_t>(parts, 1, std::max(maxWorkers, 1));
  {
    Joiner joiner;
    joiner.threads.resize(static_cast<size_t>(workers));
    for (auto& t : joiner.threads) {
      if (Err e = startThread(&t, worker)) {
        // The workers already running share the parts among themselves.
        if (&t == &joiner.threads.front()) return e;
        break;
      }
    }
  }
  return queue.failure;
}

}  // namespace bf
