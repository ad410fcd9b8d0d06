// The request server's worker threads: tasks beyond the eager workers queue on them while they
// progress, a stalled queue gets more workers until every task runs, waiting workers are
// reused, the idle cap is kept, finish waits for every task, refused thread starts lose no task
// and run none twice, and abandoned workers outlive their owner safely.
#include "src/frontend/request_server_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "src/util/thread_start.h"

namespace bf {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How long a test waits for a condition before it fails: long enough for a loaded machine,
// which then makes a test slower, never red.
constexpr auto kPatience = seconds(60);
// A stall or idle time that no test run reaches, for tests whose checks hold only while the
// watcher adds no worker or waiting workers stay.
constexpr auto kNever = std::chrono::hours(1);

// A gate that tasks wait on until the test opens it. Bounded, so a fault fails the test rather
// than hanging it, and longer than any wait for a condition, so a gate never opens on its own
// before a check has failed.
struct Gate {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  void open() { p.set_value(); }
  bool wait() const { return f.wait_for(2 * kPatience) == std::future_status::ready; }
};

// Polls cond until it holds, for at most kPatience.
template <class F>
bool eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return cond();
}

// Limits for a test: eager workers, waiting workers at most, their idle time, the stall time.
RequestWorkers::Limits limits(size_t eager, size_t maxIdle, milliseconds idle, milliseconds stall) {
  RequestWorkers::Limits l;
  l.eager = eager;
  l.maxIdle = maxIdle;
  l.idleTimeout = idle;
  l.stallTime = stall;
  return l;
}

// Offers task, with every thread start refused, until a waiting worker takes it. A refused
// offer means that no worker waited yet (the last one may still be on its way back from its
// previous task) and its task has not run. Counts the refusals; false when no worker took the
// task within kPatience.
bool runOnAWaitingWorker(RequestWorkers& w, const std::function<void()>& task, int* refusals) {
  ThreadStartLimitForTest noStarts(0);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (w.run(task) != nullptr) {
    ++*refusals;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(RequestWorkers, TasksBeyondTheEagerWorkersRunOnThemWhileTheyProgress) {
  // Two workers start at once; the other tasks queue and are taken by those two as they
  // finish. The stall time is never reached, so no thread is added.
  RequestWorkers w(limits(2, 2, kNever, kNever));
  std::mutex mu;
  std::set<std::thread::id> ran;
  std::atomic<int> done{0};
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(w.run([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      std::lock_guard<std::mutex> g(mu);
      ran.insert(std::this_thread::get_id());
      ++done;
    }),
              nullptr);
  }
  EXPECT_LE(w.threads(), 2u);
  w.finish();
  EXPECT_EQ(done.load(), 60);
  EXPECT_LE(ran.size(), 2u);
  EXPECT_EQ(w.threads(), 0u);
}

TEST(RequestWorkers, TasksHeldUpBySlowOnesStillStart) {
  // Every task blocks until all 40 have started: the two eager workers never finish one, so
  // the queue stalls and workers are added until every task runs.
  RequestWorkers w(limits(2, 2, seconds(5), milliseconds(5)));
  Gate gate;
  std::atomic<int> started{0};
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(w.run([&] {
      ++started;
      gate.wait();
    }),
              nullptr);
  }
  // A worker's task may begin before the watcher that started the worker has recorded its
  // thread: wait for both counts.
  EXPECT_TRUE(eventually([&] { return started.load() == 40 && w.threads() == 40; }));
  EXPECT_EQ(started.load(), 40);
  EXPECT_EQ(w.threads(), 40u);
  gate.open();
  w.finish();
  EXPECT_EQ(w.threads(), 0u);
}

TEST(RequestWorkers, WaitingWorkersAreReusedAndTheRestEnd) {
  RequestWorkers w(limits(100, 3, kNever, kNever));
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(w.run([&] {
      gate.wait();
      ++done;
    }),
              nullptr);
  }
  gate.open();
  ASSERT_TRUE(eventually([&] { return done.load() == 8; }));
  // Five workers end (above the cap of three waiting ones) and are joined.
  ASSERT_TRUE(eventually([&] {
    w.joinEnded();
    return w.threads() == 3;
  }));
  // The next tasks, one after the other, run on the waiting threads: each is taken with every
  // thread start refused (once the worker of the one before is back waiting).
  std::set<std::thread::id> ran;
  std::mutex mu;
  std::atomic<int> finished{0};
  int refusals = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(runOnAWaitingWorker(
        w,
        [&] {
          std::lock_guard<std::mutex> g(mu);
          ran.insert(std::this_thread::get_id());
          ++finished;
        },
        &refusals))
        << "task " << i;
    ASSERT_TRUE(eventually([&] { return finished.load() == i + 1; })) << "task " << i;
  }
  EXPECT_EQ(w.threads(), 3u);
  EXPECT_LE(ran.size(), 3u);

  // Six blocking tasks at once: three go to the waiting workers, three to new threads; none
  // waits behind another.
  Gate second;
  std::atomic<int> started{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(w.run([&] {
      ++started;
      second.wait();
    }),
              nullptr);
  }
  EXPECT_TRUE(eventually([&] { return started.load() == 6; }));
  second.open();
  w.finish();
  // A refused offer's task ran nowhere.
  EXPECT_EQ(finished.load(), 20) << refusals << " offers refused";
}

TEST(RequestWorkers, IdleWorkersEndAfterTheIdleTime) {
  RequestWorkers w(limits(4, 4, milliseconds(50), seconds(20)));
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(w.run([&] { ++done; }), nullptr);
  EXPECT_TRUE(eventually([&] {
    w.joinEnded();
    return w.threads() == 0;
  }));
  EXPECT_EQ(done.load(), 4);
  w.finish();
}

TEST(RequestWorkers, FinishWaitsForQueuedAndRunningTasks) {
  // Many short tasks from several rounds, so that some are queued (for waiting workers and
  // beyond the eager ones) when finish is called; with a short stall time the watcher adds
  // workers meanwhile.
  for (milliseconds stall : {milliseconds(1), milliseconds(20000)}) {
    SCOPED_TRACE(stall.count());
    RequestWorkers w(limits(8, 8, seconds(5), stall));
    std::atomic<int> done{0};
    for (int i = 0; i < 500; ++i) {
      ASSERT_EQ(w.run([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++done;
      }),
                nullptr);
      if (i % 50 == 0) w.joinEnded();
    }
    w.finish();
    EXPECT_EQ(done.load(), 500);
    EXPECT_EQ(w.threads(), 0u);
  }
}

TEST(RequestWorkers, RefusedStartLeavesTheTaskUnrunUnlessAWorkerWaits) {
  RequestWorkers w(limits(1, 1, kNever, kNever));
  std::atomic<int> runs{0};
  {
    ThreadStartLimitForTest limit(0);
    EXPECT_NE(w.run([&] { ++runs; }), nullptr);
  }
  EXPECT_EQ(runs.load(), 0);
  // One worker, then waiting: the next task needs no thread start. Until the worker waits, the
  // task would need the watcher, whose start is refused, and is not run.
  ASSERT_EQ(w.run([&] { ++runs; }), nullptr);
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  int refusals = 0;
  ASSERT_TRUE(runOnAWaitingWorker(
      w, [&] { ++runs; }, &refusals));
  EXPECT_TRUE(eventually([&] { return runs.load() == 2; }));
  w.finish();
  // Nothing is lost or run twice: each refused task ran nowhere.
  EXPECT_EQ(runs.load(), 2) << refusals << " offers refused";
}

TEST(RequestWorkers, RefusedWatcherOrAddedWorkersLoseNoTask) {
  RequestWorkers w(limits(1, 1, kNever, milliseconds(5)));
  Gate gate;
  std::atomic<int> runs{0};
  ASSERT_EQ(w.run([&] {
    gate.wait();
    ++runs;
  }),
            nullptr);
  {
    // The first queued task needs the watcher: refused, the task is not taken.
    ThreadStartLimitForTest limit(0);
    EXPECT_NE(w.run([&] { ++runs; }), nullptr);
  }
  {
    // One start is left, for the watcher that the next queued task needs. The queue then stalls
    // behind the blocked worker, but no worker can be added: the task stays queued through
    // refused attempts and runs once the worker is free. The limit is in place before the task
    // is queued, so no stall can be relieved before it.
    ThreadStartLimitForTest limit(1);
    ASSERT_EQ(w.run([&] { ++runs; }), nullptr);  // queued; the watcher starts
    // Time for the watcher to try a few times; the check after it holds however long it lasts.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(runs.load(), 0);
    gate.open();
    EXPECT_TRUE(eventually([&] { return runs.load() == 2; }));
  }
  w.finish();
  EXPECT_EQ(runs.load(), 2);
}

TEST(RequestWorkers, AbandonedWorkersFinishAfterTheirOwnerIsGone) {
  Gate gate;
  auto done = std::make_shared<std::atomic<int>>(0);
  auto queued = std::make_shared<int>(0);
  {
    RequestWorkers w(limits(3, 3, kNever, kNever));
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(w.run([done, f = gate.f] {
        f.wait_for(2 * kPatience);
        ++*done;
      }),
                nullptr);
    }
    // A fourth task waits in the queue; abandoning drops it there and then.
    ASSERT_EQ(w.run([queued] { ++*queued; }), nullptr);
    EXPECT_EQ(queued.use_count(), 2);
    w.abandon();
    EXPECT_EQ(queued.use_count(), 1);
  }  // the owner is gone while its tasks still run
  gate.open();
  EXPECT_TRUE(eventually([&] { return done->load() == 3; }));
  EXPECT_EQ(*queued, 0);
}

}  // namespace
}  // namespace bf
