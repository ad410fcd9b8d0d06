// The threads that run the request server's requests.
//
// A request starts at once: on a worker that is waiting for work when there is one, else on a
// new thread. Nothing caps how many requests run together, so no request ever waits for
// another one. A worker whose request has ended waits for the next one for a while and then
// ends; at most maxIdle workers wait at a time, the rest end at once. A steady stream of
// requests thus reuses a few threads instead of creating a thread (and mapping and unmapping
// its stack) per request, and a burst leaves at most maxIdle threads behind.
//
// The owner (the reading thread) calls every member; tasks run on the workers. A worker uses
// only its task and a state record it shares with the owner, so workers left running by
// abandon() stay valid after the owner is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "src/errors/error.h"

namespace bf {

class RequestWorkers {
 public:
  RequestWorkers(size_t maxIdle, std::chrono::milliseconds idleTimeout);
  ~RequestWorkers();  // abandons the workers still there
  RequestWorkers(const RequestWorkers&) = delete;
  RequestWorkers& operator=(const RequestWorkers&) = delete;

  // Runs task on a waiting worker or a new thread. When no worker waits and no thread can be
  // started, returns the refusal and task has not run.
  Err run(std::function<void()> task);

  // Joins the workers that have ended, so that ended threads do not pile up.
  void joinEnded();

  // Waits until every task has returned, then ends and joins every worker.
  void finish();

  // Lets every worker end after its current task without waiting for it (the process is
  // about to end).
  void abandon();

  // Threads started and not joined yet.
  size_t threads() const { return threads_.size(); }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable work;             // a task was queued, or stopping was set
    std::condition_variable idle;             // busy reached 0
    std::deque<std::function<void()>> tasks;  // handed to waiting workers, not taken yet
    size_t waiting = 0;                       // workers waiting for a task
    size_t busy = 0;                          // tasks queued or running
    bool stopping = false;
    std::vector<uint64_t> ended;  // workers that have returned, not joined yet
    size_t maxIdle = 0;
    std::chrono::milliseconds idleTimeout{0};
  };

  static void workerLoop(const std::shared_ptr<Shared>& s, uint64_t id, std::function<void()> task);
  void join(const std::vector<uint64_t>& ids);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::unordered_map<uint64_t, std::thread> threads_;  // the owner's only
  uint64_t nextId_ = 0;
};

}  // namespace bf
