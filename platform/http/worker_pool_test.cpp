#include "platform/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/http/test_pipe_gate.h"

namespace http::detail {
namespace {

using namespace std::chrono_literals;

class Events {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
    changed_.notify_all();
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int count_ = 0;
};

class FnJob final : public WorkerPool::Job {
 public:
  explicit FnJob(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run(std::shared_ptr<Job>) override { fn_(); }
  void Refuse(std::shared_ptr<Job>) override { ADD_FAILURE() << "refused"; }

 private:
  std::function<void()> fn_;
};

using testutil::PipeGate;

void submit(WorkerPool& pool, std::function<void()> fn) { pool.Submit(std::make_shared<FnJob>(std::move(fn))); }

// Jobs behind a busy worker that is not stuck wait for it: a burst of
// short scrapes must not start threads.
TEST(WorkerPool, BurstBehindABusyWorkerStartsNoThread) {
  WorkerPool pool;
  ASSERT_FALSE(pool.Start(1, 8, 1min, std::chrono::hours(1)));
  Events started, gate, done;
  submit(pool, [&] {
    started.Add();
    gate.WaitFor(1);
  });
  started.WaitFor(1);
  for (int i = 0; i < 50; ++i) submit(pool, [&] { done.Add(); });
  EXPECT_EQ(pool.Threads(), 1u);
  gate.Add();
  done.WaitFor(50);
  EXPECT_EQ(pool.Threads(), 1u);
}

// A busy job that keeps sleeping on a lock for moments between bursts of
// CPU is not stuck: the watcher that looks at it while it sleeps must not
// start threads for the jobs queued behind it.
TEST(WorkerPool, BusyJobThatNapsStartsNoThread) {
  WorkerPool pool;
  ASSERT_FALSE(pool.Start(1, 8, 1min, 1ms));
  std::mutex mu;
  std::condition_variable never;
  Events started, done;
  submit(pool, [&] {
    started.Add();
    for (int round = 0; round < 200; ++round) {
      const auto busyUntil = std::chrono::steady_clock::now() + 200us;
      while (std::chrono::steady_clock::now() < busyUntil) {
      }
      std::unique_lock lock(mu);
      never.wait_for(lock, 200us);
    }
  });
  started.WaitFor(1);
  for (int i = 0; i < 20; ++i) submit(pool, [&] { done.Add(); });
  done.WaitFor(20);
  EXPECT_EQ(pool.Threads(), 1u);
}

// Jobs that wait for a lock, whose holder waits for a CPU or for the lock
// to be handed over, are not stuck however long they wait: a loaded
// machine must not grow the pool to its bound. The queued jobs wait for the
// lock's holder instead.
TEST(WorkerPool, LockWaitersStartNoThread) {
  WorkerPool pool;
  ASSERT_FALSE(pool.Start(2, 8, 1min, 1ms));
  // One waiter may still be taking the lock when the last queued job is
  // done, on the other thread.
  auto mu = std::make_shared<std::mutex>();
  std::unique_lock held(*mu);
  Events started, done;
  for (int i = 0; i < 2; ++i) {
    submit(pool, [&started, mu] {
      started.Add();
      std::lock_guard lock(*mu);
    });
  }
  started.WaitFor(2);
  for (int i = 0; i < 20; ++i) submit(pool, [&] { done.Add(); });
  // Long enough for the watcher to have looked many times.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pool.Threads(), 2u);
  held.unlock();
  done.WaitFor(20);
  EXPECT_EQ(pool.Threads(), 2u);
}

// Unless the lock's holder is itself stuck on a file: then the jobs that
// wait for the lock are as stuck as it is, and queued jobs get a thread.
TEST(WorkerPool, LockHeldByAStuckJobStartsAThread) {
  WorkerPool pool;
  ASSERT_FALSE(pool.Start(2, 8, 1min, 1ms));
  auto mu = std::make_shared<std::mutex>();
  auto gate = std::make_shared<PipeGate>();
  Events holding, started, done;
  submit(pool, [&holding, mu, gate] {
    std::lock_guard lock(*mu);
    holding.Add();
    gate->Wait();
  });
  holding.WaitFor(1);
  submit(pool, [&started, mu] {
    started.Add();
    std::lock_guard lock(*mu);
  });
  started.WaitFor(1);
  submit(pool, [&] { done.Add(); });
  done.WaitFor(1);
  EXPECT_EQ(pool.Threads(), 3u);
  gate->Open();
}

// Jobs queued behind a stuck worker get a new thread, and wait for it
// rather than being refused: only a bound full of stuck threads refuses.
TEST(WorkerPool, StuckWorkerGetsCompanyBeforeAnyRefusal) {
  class Counted final : public WorkerPool::Job {
   public:
    Counted(Events& finished, std::atomic<int>& refusals) : finished_(finished), refusals_(refusals) {}
    void Run(std::shared_ptr<Job>) override { finished_.Add(); }
    void Refuse(std::shared_ptr<Job>) override {
      ++refusals_;
      finished_.Add();
    }

   private:
    Events& finished_;
    std::atomic<int>& refusals_;
  };
  WorkerPool pool;
  ASSERT_FALSE(pool.Start(1, 2, 1min, 1ms));
  // The stuck job outlives the test; what it touches is its own.
  auto started = std::make_shared<Events>();
  auto gate = std::make_shared<PipeGate>();
  submit(pool, [started, gate] {
    started->Add();
    gate->Wait();
  });
  started->WaitFor(1);
  Events finished;
  std::atomic<int> refusals = 0;
  for (int i = 0; i < 3; ++i) pool.Submit(std::make_shared<Counted>(finished, refusals));
  finished.WaitFor(3);
  EXPECT_EQ(refusals, 0);
  EXPECT_EQ(pool.Threads(), 2u);
  gate->Open();
}

// Threads past the warm one end when idle, and later ones take their
// place: each round of stuck jobs grows the pool again, and every job runs.
TEST(WorkerPool, EndedThreadsMakeRoomForNewOnes) {
  WorkerPool pool;
  ASSERT_FALSE(pool.Start(1, 3, 5ms, 1ms));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto started = std::make_shared<Events>();
    auto gate = std::make_shared<PipeGate>();
    auto done = std::make_shared<Events>();
    for (int i = 0; i < 3; ++i) {
      submit(pool, [started, gate, done] {
        started->Add();
        gate->Wait();
        done->Add();
      });
    }
    started->WaitFor(3);
    EXPECT_EQ(pool.Threads(), 3u);
    gate->Open();
    done->WaitFor(3);
    while (pool.Threads() > 1) std::this_thread::sleep_for(1ms);
  }
}

}  // namespace
}  // namespace http::detail
