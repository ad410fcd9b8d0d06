// The threads that run the request server's requests.
//
// Every request is handed over at once and nothing caps how many run together, but a thread is
// not started for each one. While fewer than `eager` workers live, a request that finds no
// waiting worker gets a new thread at once. Beyond that it is queued, and the workers take
// queued requests as soon as they finish their own. A request therefore waits only while the
// workers keep finishing others: when the queue's oldest request has waited `stallTime` and no
// worker has taken one during that time (every worker is held by a slow request), a watcher
// thread starts new workers, as many as are alive (at most one per queued request), and again
// after each further stallTime without progress. A burst of short requests thus runs on a few
// dozen threads instead of one each (thread starts and stack mappings are most of a small
// request's cost), while slow requests never keep others from starting for long.
//
// A worker whose request has ended and finds none queued waits for the next one for a while and
// then ends; at most maxIdle workers wait at a time, the rest end at once.
//
// The owner (the reading thread) calls every member; tasks run on the workers. Workers and the
// watcher use only their task and a state record shared with the owner, so threads left running
// by abandon() stay valid after the owner is gone.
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
  // The request server's values. 64 matches the HTTP layer's cap on connections in use per
  // store, so a burst to one store gets all the connections it may use. A shorter stall time
  // is reached by the store's own pauses on a busy machine and then starts threads that make
  // nothing faster; 50 ms is nothing to a request held up behind 64 slow ones.
  struct Limits {
    size_t eager = 64;     // workers started at once, without waiting for a stall
    size_t maxIdle = 256;  // workers that may wait for the next request
    std::chrono::milliseconds idleTimeout{10000};  // how long an idle worker waits
    std::chrono::milliseconds stallTime{50};       // queue without progress before more workers
  };

  explicit RequestWorkers(const Limits& limits);
  ~RequestWorkers();  // abandons the workers still there
  RequestWorkers(const RequestWorkers&) = delete;
  RequestWorkers& operator=(const RequestWorkers&) = delete;

  // Hands task to a waiting worker, a new thread or the queue. When a needed thread (a worker,
  // or the watcher on the first queued task) cannot be started, returns the refusal and task
  // has not run and will not.
  Err run(std::function<void()> task);

  // Joins the workers that have ended, so that ended threads do not pile up.
  void joinEnded();

  // Waits until every task has returned, then ends and joins every thread.
  void finish();

  // Lets every thread end after its current task without waiting for it; queued tasks are not
  // run (the process is about to end).
  void abandon();

  // Worker threads started and not joined yet.
  size_t threads() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Queued {
    std::function<void()> task;
    Clock::time_point since;
  };
  struct Shared {
    explicit Shared(const Limits& l) : limits(l) {}
    const Limits limits;
    mutable std::mutex mu;
    std::condition_variable work;     // a task was queued, or stopping was set
    std::condition_variable idle;     // busy reached 0
    std::condition_variable backlog;  // the watcher's: a task was queued, or stopping was set
    std::deque<Queued> tasks;         // not taken by a worker yet
    Clock::time_point lastTake;       // when a worker last took a queued task
    size_t live = 0;                  // workers started and not ended
    size_t waiting = 0;               // workers waiting for a task
    size_t busy = 0;                  // tasks queued or running
    bool stopping = false;
    uint64_t nextId = 0;
    std::unordered_map<uint64_t, std::thread> threads;  // started, not joined
    std::vector<uint64_t> ended;                        // returned, not joined yet
  };

  // Starts a worker whose first task is *task (the caller counts it in live). On refusal *task
  // is left to the caller, unrun.
  static Err startWorker(const std::shared_ptr<Shared>& s, std::function<void()>* task);
  static void workerLoop(const std::shared_ptr<Shared>& s, uint64_t id, std::function<void()> task);
  static void watch(const std::shared_ptr<Shared>& s);
  // Starts workers for the queue's front tasks when it has stalled (s->mu held by lock).
  static void relieveStall(const std::shared_ptr<Shared>& s, std::unique_lock<std::mutex>& lock);
  std::vector<std::thread> takeThreads(bool all);

  std::shared_ptr<Shared> shared_;
  std::thread watcher_;
};

}  // namespace bf
