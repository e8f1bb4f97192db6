#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/errors/error.h"

namespace http::detail {

// A fixed set of threads that run blocking jobs in arrival order. The
// threads are detached: a job stuck forever (a read from a FIFO without a
// writer, say) never holds up destruction of the pool or the end of the
// process.
class WorkerPool {
 public:
  class Job {
   public:
    // self is the pool's reference to the job, handed over so that the job
    // decides where it is dropped: an object that belongs to an event loop
    // must not die on a worker thread unless that loop is kept running.
    virtual void Run(std::shared_ptr<Job> self) = 0;

   protected:
    ~Job() = default;
  };

  WorkerPool() = default;
  // Asks idle threads to end; never waits for a busy one.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the threads; fails only when none could be started.
  errors::Error Start(unsigned threads);
  // Hands the job to an idle thread, or queues it for the first thread
  // that finishes.
  void Submit(std::shared_ptr<Job> job);

 private:
  // An idle thread sleeps on its own futex word rather than a condition
  // variable: waking it is one system call, and it does not come back to
  // the pool's lock just to leave it again.
  struct Worker {
    std::atomic<std::uint32_t> woken{0};  // 1 once a job (or the stop) is handed over
    std::shared_ptr<Job> job;             // handed over by Submit, before woken
  };
  // Shared with the threads, which may outlive the pool.
  struct State {
    std::mutex mu;
    std::deque<std::shared_ptr<Job>> queued;
    // Idle threads, the one that went idle last at the back: waking it
    // finds its stack and caches warm, and under light load one thread
    // does all the work.
    std::vector<Worker*> idle;
    bool stopped = false;
  };
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace http::detail
