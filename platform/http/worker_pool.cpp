#include "platform/http/worker_pool.h"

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
  w->wake.notify_one();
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
    self.wake.wait(lock, [&] { return self.job != nullptr || state->stopped; });
    if (self.job) {
      lock.unlock();
      run(std::move(self.job));
      lock.lock();
    }
  }
}

}  // namespace http::detail
