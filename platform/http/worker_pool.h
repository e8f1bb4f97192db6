#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/errors/error.h"

namespace http::detail {

// Threads that run blocking jobs, one job per thread at a time. A job never
// waits behind a stuck one: when every busy thread has used no CPU on its
// job for stuckAfter and sleeps in the kernel, at least one of them on
// something outside the process (a FIFO, a file server) and the others on
// a lock, another thread starts, up to a bound; past it the job is refused.
// A burst of short jobs only queues for the busy threads, which are not
// stuck, so it never grows the pool; nor do jobs that contend for a lock or
// a loaded CPU. Threads beyond the warm
// ones end after a while without work. The threads are detached: a job
// stuck forever (a read from a FIFO without a writer, say) never holds up
// destruction of the pool or the end of the process.
class WorkerPool {
 public:
  class Job {
   public:
    // self is the pool's reference to the job, handed over so that the job
    // decides where it is dropped: an object that belongs to an event loop
    // must not die on a worker thread.
    virtual void Run(std::shared_ptr<Job> self) = 0;
    // Instead of Run, for a queued job that no thread can take: every busy
    // one got stuck after it was queued, and the bound is reached.
    virtual void Refuse(std::shared_ptr<Job> self) = 0;

   protected:
    ~Job() = default;
  };

  WorkerPool() = default;
  // Asks idle threads to end; never waits for a busy one.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the warm threads, which never end by themselves; fails only when
  // none could be started. At most max threads ever run (max >= warm).
  errors::Error Start(unsigned warm, unsigned max, std::chrono::milliseconds idleTimeout,
                      std::chrono::microseconds stuckAfter);
  // Hands the job to an idle thread or queues it. A queued job that no
  // thread takes soon, because every busy one is stuck, gets a new thread,
  // or is refused when max threads are stuck or none could be started.
  void Submit(std::shared_ptr<Job> job);
  // Threads running or starting, for tests.
  unsigned Threads() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Worker {
    std::condition_variable wake;
    std::shared_ptr<Job> job;  // handed over by Submit under the lock
    // The epoch while not on a job. Cleared before the thread takes the
    // lock after a job: a thread waiting for the lock (which the watcher
    // holds while it looks at every thread) is not stuck on its job.
    std::atomic<Clock::rep> busySince{0};
    pid_t tid = 0;
    std::optional<clockid_t> cpuClock;  // the thread's CPU time, when the system offers it
    // The watcher's own, under the lock: the thread's CPU time when last
    // seen on the job that began at seenBusySince, and since when it has
    // not moved.
    Clock::rep seenBusySince = 0;
    std::chrono::nanoseconds seenCpu{};
    Clock::time_point cpuStillSince;
    Clock::duration stillFor{};  // as of the watcher's last look
  };
  // Shared with the threads, which may outlive the pool.
  struct State {
    std::mutex mu;
    // Idle threads, the one that went idle last at the back: waking it
    // finds its stack and caches warm, under light load one thread does all
    // the work, and the others are the ones that time out.
    std::vector<Worker*> idle;
    std::vector<Worker*> all;  // every started thread's
    // Where the threads' Workers live: never freed while the pool's state
    // lives, so that Submit can wake one after letting go of the lock. A
    // thread that ends leaves its Worker to the next one started; a late
    // wake-up reaches that thread as a spurious one.
    std::deque<Worker> slots;
    std::vector<Worker*> freeSlots;
    // For threads that are starting or just finished a job, so that a job
    // never waits for a thread that is busy.
    std::deque<std::shared_ptr<Job>> queued;
    unsigned threads = 0;
    unsigned jobs = 0;  // running or queued
    unsigned warm = 0;
    unsigned max = 0;
    std::chrono::milliseconds idleTimeout{0};
    std::chrono::microseconds stuckAfter{0};
    // Wakes the watcher, which sleeps while every queued job has a thread
    // that takes it without finishing another one first.
    std::condition_variable watch;
    bool watcherAsleep = false;
    bool stopped = false;
  };
  static void work(const std::shared_ptr<State>& state);
  static void watch(const std::shared_ptr<State>& state);
  static Clock::duration stillFor(Worker& worker, Clock::time_point now);
  static bool allStuck(State& state);
  static bool grow(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace http::detail
