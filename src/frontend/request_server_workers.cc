#include "src/frontend/request_server_workers.h"

#include <algorithm>
#include <utility>

#include "src/util/thread_start.h"

namespace bf {
namespace {

RequestWorkers::Limits sane(RequestWorkers::Limits l) {
  // At least one worker starts without a stall, so a queue always has a worker to drain it.
  l.eager = std::max<size_t>(l.eager, 1);
  return l;
}

}  // namespace

RequestWorkers::RequestWorkers(const Limits& limits)
    : shared_(std::make_shared<Shared>(sane(limits))) {}

RequestWorkers::~RequestWorkers() { abandon(); }

Err RequestWorkers::startWorker(const std::shared_ptr<Shared>& s, std::function<void()>* task) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    id = s->nextId++;
  }
  // The thread gets a copy, so that a refused start leaves *task to its caller.
  std::thread t;
  if (Err e = startThread(
          &t, [s, id, first = *task]() mutable { workerLoop(s, id, std::move(first)); })) {
    return e;
  }
  std::lock_guard<std::mutex> lock(s->mu);
  s->threads.emplace(id, std::move(t));
  return nullptr;
}

void RequestWorkers::workerLoop(const std::shared_ptr<Shared>& s, uint64_t id,
                                std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;  // what the task holds is released before the worker waits
    std::unique_lock<std::mutex> lock(s->mu);
    if (--s->busy == 0) s->idle.notify_all();
    if (s->tasks.empty() && !s->stopping && s->waiting < s->limits.maxIdle) {
      ++s->waiting;
      s->work.wait_for(lock, s->limits.idleTimeout,
                       [&] { return !s->tasks.empty() || s->stopping; });
      --s->waiting;
    }
    // A queued task is taken even when stopping has been set meanwhile: finish() sets it only
    // once nothing is queued, and abandon() empties the queue.
    if (!s->tasks.empty()) {
      task = std::move(s->tasks.front().task);
      s->tasks.pop_front();
      s->lastTake = Clock::now();
      continue;
    }
    --s->live;
    s->ended.push_back(id);
    return;
  }
}

void RequestWorkers::watch(const std::shared_ptr<Shared>& s) {
  std::unique_lock<std::mutex> lock(s->mu);
  while (!s->stopping) {
    if (s->tasks.empty()) {
      s->backlog.wait(lock);
      continue;
    }
    const Clock::time_point since = std::max(s->lastTake, s->tasks.front().since);
    const Clock::time_point due = since + s->limits.stallTime;
    if (Clock::now() >= due) {
      relieveStall(s, lock);
    } else {
      s->backlog.wait_until(lock, due);
    }
  }
}

void RequestWorkers::relieveStall(const std::shared_ptr<Shared>& s,
                                  std::unique_lock<std::mutex>& lock) {
  // As many new workers as are alive, so that a queue held up by slow tasks is drained after
  // a few stall times however long it is.
  const size_t n = std::min(s->tasks.size(), std::max<size_t>(s->live, 1));
  std::vector<std::function<void()>> batch;
  batch.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(s->tasks.front().task));
    s->tasks.pop_front();
  }
  s->live += n;
  lock.unlock();
  size_t started = 0;
  while (started < n && startWorker(s, &batch[started]) == nullptr) ++started;
  lock.lock();
  // The next relief waits a whole stall time for these workers to tell.
  const Clock::time_point now = Clock::now();
  s->lastTake = now;
  if (started == n) return;
  // The system refuses threads: the tasks not started go back to the front, in their order,
  // for the workers already there (at least one, or the queue would not have formed).
  s->live -= n - started;
  for (size_t i = n; i-- > started;) s->tasks.push_front(Queued{std::move(batch[i]), now});
}

Err RequestWorkers::run(std::function<void()> task) {
  Shared& s = *shared_;
  std::unique_lock<std::mutex> lock(s.mu);
  ++s.busy;
  // Each waiting worker takes one queued task, so a task for them is queued only when a
  // worker is left for it.
  if (s.tasks.size() < s.waiting) {
    s.tasks.push_back(Queued{std::move(task), Clock::now()});
    // Woken after the lock is released, so that the worker does not wake only to wait for it.
    lock.unlock();
    s.work.notify_one();
    return nullptr;
  }
  Err refused;
  if (s.live >= s.limits.eager) {
    if (!watcher_.joinable()) {
      lock.unlock();
      refused = startThread(&watcher_, [sh = shared_] { watch(sh); });
      lock.lock();
    }
    if (!refused) {
      s.tasks.push_back(Queued{std::move(task), Clock::now()});
      s.backlog.notify_one();
      // A worker may have begun to wait while the watcher was being started.
      if (s.waiting > 0) s.work.notify_one();
      return nullptr;
    }
  } else {
    ++s.live;
    lock.unlock();
    refused = startWorker(shared_, &task);
    if (!refused) return nullptr;
    lock.lock();
    --s.live;
  }
  if (--s.busy == 0) s.idle.notify_all();
  return refused;
}

std::vector<std::thread> RequestWorkers::takeThreads(bool all) {
  Shared& s = *shared_;
  std::vector<std::thread> out;
  std::lock_guard<std::mutex> lock(s.mu);
  if (all) {
    for (auto& [id, t] : s.threads) out.push_back(std::move(t));
    s.threads.clear();
    s.ended.clear();
    return out;
  }
  // A worker can end before its starter has recorded its thread; its id waits for that.
  std::vector<uint64_t> unrecorded;
  for (uint64_t id : s.ended) {
    auto it = s.threads.find(id);
    if (it == s.threads.end()) {
      unrecorded.push_back(id);
      continue;
    }
    out.push_back(std::move(it->second));
    s.threads.erase(it);
  }
  s.ended.swap(unrecorded);
  return out;
}

void RequestWorkers::joinEnded() {
  for (std::thread& t : takeThreads(false)) t.join();
}

void RequestWorkers::finish() {
  {
    std::unique_lock<std::mutex> lock(shared_->mu);
    shared_->idle.wait(lock, [&] { return shared_->busy == 0; });
    shared_->stopping = true;
  }
  shared_->work.notify_all();
  shared_->backlog.notify_all();
  // The watcher first: once it has returned, it starts no more workers.
  if (watcher_.joinable()) watcher_.join();
  // Every worker now returns without another task.
  for (std::thread& t : takeThreads(true)) t.join();
}

void RequestWorkers::abandon() {
  std::deque<Queued> dropped;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->stopping = true;
    dropped.swap(shared_->tasks);
  }
  shared_->work.notify_all();
  shared_->backlog.notify_all();
  // The watcher returns as soon as it sees stopping (after the starts it has begun).
  if (watcher_.joinable()) watcher_.join();
  for (std::thread& t : takeThreads(true)) t.detach();
}

size_t RequestWorkers::threads() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->threads.size();
}

}  // namespace bf
