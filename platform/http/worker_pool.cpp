#include "platform/http/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace http::detail {
namespace {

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
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  for (Worker* w : state_->idle) w->wake.notify_one();
  state_->idle.clear();
}

errors::Error WorkerPool::Start(unsigned warm, unsigned max, std::chrono::milliseconds idleTimeout) {
  {
    std::lock_guard lock(state_->mu);
    state_->warm = warm;
    state_->max = std::max(warm, max);
    state_->idleTimeout = idleTimeout;
  }
  for (unsigned i = 0; i < warm; ++i) {
    {
      std::lock_guard lock(state_->mu);
      ++state_->threads;
    }
    try {
      std::thread(work, state_, nullptr).detach();
    } catch (const std::system_error& e) {
      std::lock_guard lock(state_->mu);
      --state_->threads;
      if (state_->threads == 0) return errors::Errorf("http: cannot start worker threads: {}", e.what());
      break;
    }
  }
  return {};
}

bool WorkerPool::Submit(std::shared_ptr<Job>& job) {
  std::unique_lock lock(state_->mu);
  if (!state_->idle.empty()) {
    Worker* w = state_->idle.back();
    state_->idle.pop_back();
    w->job = std::move(job);
    ++state_->jobs;
    // Under the lock: the thread cannot time out and end between being
    // taken off the idle list and this wake-up.
    w->wake.notify_one();
    return true;
  }
  if (state_->jobs < state_->threads) {
    state_->queued.push_back(std::move(job));
    ++state_->jobs;
    return true;
  }
  if (state_->threads >= state_->max) return false;
  ++state_->threads;
  ++state_->jobs;
  lock.unlock();
  try {
    std::thread(work, state_, job).detach();
  } catch (const std::system_error&) {
    lock.lock();
    --state_->threads;
    --state_->jobs;
    return false;
  }
  job.reset();
  return true;
}

void WorkerPool::work(const std::shared_ptr<State>& state, std::shared_ptr<Job> first) {
  Worker self;
  std::unique_lock lock(state->mu);
  if (first) {
    lock.unlock();
    run(std::move(first));
    lock.lock();
    --state->jobs;
  }
  for (;;) {
    if (state->stopped) {
      --state->threads;
      return;
    }
    if (!state->queued.empty()) {
      std::shared_ptr<Job> job = std::move(state->queued.front());
      state->queued.pop_front();
      lock.unlock();
      run(std::move(job));
      lock.lock();
      --state->jobs;
      continue;
    }
    state->idle.push_back(&self);
    bool mayEnd = state->threads > state->warm;
    while (!self.job && !state->stopped) {
      if (!mayEnd) {
        self.wake.wait(lock);
        continue;
      }
      if (self.wake.wait_for(lock, state->idleTimeout) == std::cv_status::timeout && !self.job &&
          !state->stopped) {
        if (state->threads > state->warm) {
          std::erase(state->idle, &self);
          --state->threads;
          return;
        }
        mayEnd = false;
      }
    }
    if (!self.job) continue;  // stopped
    std::shared_ptr<Job> job = std::move(self.job);
    lock.unlock();
    run(std::move(job));
    lock.lock();
    --state->jobs;
  }
}

}  // namespace http::detail
