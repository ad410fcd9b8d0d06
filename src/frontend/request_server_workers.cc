#include "src/frontend/request_server_workers.h"

#include <utility>

#include "src/util/thread_start.h"

namespace bf {

RequestWorkers::RequestWorkers(size_t maxIdle, std::chrono::milliseconds idleTimeout) {
  shared_->maxIdle = maxIdle;
  shared_->idleTimeout = idleTimeout;
}

RequestWorkers::~RequestWorkers() { abandon(); }

void RequestWorkers::workerLoop(const std::shared_ptr<Shared>& s, uint64_t id,
                                std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;  // what the task holds is released before the worker waits
    std::unique_lock<std::mutex> lock(s->mu);
    if (--s->busy == 0) s->idle.notify_all();
    if (!s->stopping && s->waiting < s->maxIdle) {
      ++s->waiting;
      s->work.wait_for(lock, s->idleTimeout, [&] { return !s->tasks.empty() || s->stopping; });
      --s->waiting;
      // A task queued for this worker is run even when stopping has been set meanwhile: the
      // one who queued it counts on it.
      if (!s->tasks.empty()) {
        task = std::move(s->tasks.front());
        s->tasks.pop_front();
        continue;
      }
    }
    s->ended.push_back(id);
    return;
  }
}

Err RequestWorkers::run(std::function<void()> task) {
  Shared& s = *shared_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    ++s.busy;
    // Each waiting worker takes one queued task, so a task is queued only when a worker is
    // left for it.
    if (s.tasks.size() < s.waiting) {
      s.tasks.push_back(std::move(task));
      s.work.notify_one();
      return nullptr;
    }
  }
  const uint64_t id = nextId_++;
  std::thread t;
  Err e = startThread(&t, [shared = shared_, id, first = std::move(task)]() mutable {
    workerLoop(shared, id, std::move(first));
  });
  if (e) {
    std::lock_guard<std::mutex> lock(s.mu);
    if (--s.busy == 0) s.idle.notify_all();
    return e;
  }
  threads_.emplace(id, std::move(t));
  return nullptr;
}

void RequestWorkers::join(const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    it->second.join();
    threads_.erase(it);
  }
}

void RequestWorkers::joinEnded() {
  std::vector<uint64_t> ids;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    ids.swap(shared_->ended);
  }
  join(ids);
}

void RequestWorkers::finish() {
  {
    std::unique_lock<std::mutex> lock(shared_->mu);
    shared_->idle.wait(lock, [&] { return shared_->busy == 0; });
    shared_->stopping = true;
  }
  shared_->work.notify_all();
  // Every worker now returns without another task.
  for (auto& [id, t] : threads_) t.join();
  threads_.clear();
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->ended.clear();
}

void RequestWorkers::abandon() {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->work.notify_all();
  for (auto& [id, t] : threads_) t.detach();
  threads_.clear();
}

}  // namespace bf
