#include "platform/http/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace http::detail {
namespace {

// Sleeps while word holds expected; may return early (a signal, a stale wake).
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void run(std::shared_ptr<WorkerPool::Job>&& job) {
  WorkerPool::Job* raw = job.get();
  try {
    raw->Run(std::move(job));
  } catch (...) {
    // Jobs answer their own failures; nothing may end the thread.
  }
}

}  // namespace

WorkerPool::~WorkerPool() {
  // Woken under the lock: an idle thread cannot end, and take its Worker
  // with it, before the lock is let go.
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  for (Worker* w : state_->idle) {
    w->woken.store(1, std::memory_order_release);
    futexWake(w->woken);
  }
  state_->idle.clear();
}

errors::Error WorkerPool::Start(unsigned threads) {
  unsigned started = 0;
  for (unsigned i = 0; i < threads; ++i) {
    try {
      std::thread(work, state_).detach();
      ++started;
    } catch (const std::system_error& e) {
      if (started == 0) return errors::Errorf("http: cannot start worker threads: {}", e.what());
      break;
    }
  }
  return {};
}

void WorkerPool::Submit(std::shared_ptr<Job> job) {
  std::unique_lock lock(state_->mu);
  if (state_->idle.empty()) {
    state_->queued.push_back(std::move(job));
    return;
  }
  Worker* w = state_->idle.back();
  state_->idle.pop_back();
  w->job = std::move(job);
  lock.unlock();
  // The thread cannot end meanwhile: it ends only once the pool is stopped,
  // which happens after the last Submit.
  w->woken.store(1, std::memory_order_release);
  futexWake(w->woken);
}

void WorkerPool::work(const std::shared_ptr<State>& state) {
  Worker self;
  std::unique_lock lock(state->mu);
  for (;;) {
    if (state->stopped) return;
    if (!state->queued.empty()) {
      std::shared_ptr<Job> job = std::move(state->queued.front());
      state->queued.pop_front();
      lock.unlock();
      run(std::move(job));
      lock.lock();
      continue;
    }
    state->idle.push_back(&self);
    self.woken.store(0, std::memory_order_relaxed);
    lock.unlock();
    while (self.woken.load(std::memory_order_acquire) == 0) futexWait(self.woken, 0);
    if (self.job) run(std::move(self.job));
    lock.lock();
  }
}

}  // namespace http::detail
