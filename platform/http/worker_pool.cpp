#include "platform/http/worker_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/http/thread_wait.h"

namespace http::detail {
namespace {

// Jobs answer their own failures; nothing may end the thread.
void run(std::shared_ptr<WorkerPool::Job>&& job) {
  WorkerPool::Job* raw = job.get();
  try {
    raw->Run(std::move(job));
  } catch (...) {
  }
}

void refuse(std::shared_ptr<WorkerPool::Job>&& job) {
  WorkerPool::Job* raw = job.get();
  try {
    raw->Refuse(std::move(job));
  } catch (...) {
  }
}

// A file system's own locks and a busy disk put a thread to sleep
// uninterruptibly for moments, longer on a loaded machine; a dead file
// server does so for ever. Only the long sleep is worth a thread.
constexpr std::chrono::milliseconds uninterruptibleStuckAfter{100};

// How long a thread must have used no CPU while it waits for this to count
// as stuck on it; zero for a wait that never counts.
std::chrono::steady_clock::duration stuckAfterIn(ThreadWait wait, std::chrono::microseconds stuckAfter) {
  switch (wait) {
    case ThreadWait::event:
      return stuckAfter;
    case ThreadWait::io:
      return std::max<std::chrono::steady_clock::duration>(stuckAfter, uninterruptibleStuckAfter);
    case ThreadWait::cpu:
    case ThreadWait::lock:
      break;
  }
  return {};
}

std::optional<std::chrono::nanoseconds> cpuTime(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return std::nullopt;
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  for (Worker* w : state_->idle) w->wake.notify_one();
  state_->idle.clear();
  state_->watch.notify_one();
}

errors::Error WorkerPool::Start(unsigned warm, unsigned max, std::chrono::milliseconds idleTimeout,
                                std::chrono::microseconds stuckAfter) {
  std::lock_guard lock(state_->mu);
  state_->warm = warm;
  state_->max = std::max(warm, max);
  state_->idleTimeout = idleTimeout;
  state_->stuckAfter = stuckAfter;
  try {
    std::thread(watch, state_).detach();
    for (unsigned i = 0; i < warm; ++i) {
      std::thread(work, state_).detach();
      ++state_->threads;
    }
  } catch (const std::system_error& e) {
    if (state_->threads == 0) {
      state_->stopped = true;
      state_->watch.notify_one();
      return errors::Errorf("http: cannot start worker threads: {}", e.what());
    }
  }
  return {};
}

unsigned WorkerPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

void WorkerPool::Submit(std::shared_ptr<Job> job) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (!s.idle.empty()) {
    Worker* w = s.idle.back();
    s.idle.pop_back();
    w->job = std::move(job);
    ++s.jobs;
    // After the lock: woken under it, the thread would only wait for it.
    lock.unlock();
    w->wake.notify_one();
    return;
  }
  s.queued.push_back(std::move(job));
  ++s.jobs;
  // Unless a thread between jobs, or starting, takes it, it waits for a busy
  // one; the watcher sees that this one is not stuck.
  if (s.jobs > s.threads && s.watcherAsleep) s.watch.notify_one();
}

// Under the lock: how long the busy thread has used no CPU on its job (how
// long it has been on it, when the system offers no CPU clock); zero
// between jobs. A thread that slept on a lock for a moment has used CPU
// since the watcher last looked. The first look at a job only starts the
// count.
WorkerPool::Clock::duration WorkerPool::stillFor(Worker& w, Clock::time_point now) {
  const Clock::rep since = w.busySince.load(std::memory_order_relaxed);
  if (since == 0) return {};
  Clock::time_point still{Clock::duration(since)};
  if (auto cpu = w.cpuClock ? cpuTime(*w.cpuClock) : std::nullopt) {
    if (since != w.seenBusySince || *cpu != w.seenCpu) {
      w.seenBusySince = since;
      w.seenCpu = *cpu;
      w.cpuStillSince = now;
    }
    still = w.cpuStillSince;
  }
  return now - still;
}

// Under the lock. A thread starting is not stuck: it takes a job soon.
// Stuck means every busy thread has been still for stuckAfter, none waits
// for a CPU, and at least one sleeps on something outside the process
// (long enough for what it is); the others may wait for a lock, which one
// of those may hold. Threads that wait for a lock whose holder waits for a
// CPU are not stuck: more threads would only slow every job down.
bool WorkerPool::allStuck(State& s) {
  const Clock::time_point now = Clock::now();
  bool all = s.all.size() == s.threads;
  // Every busy thread is looked at, so that each one's count runs from the
  // first look on; /proc only once every one has been still long enough.
  for (Worker* w : s.all) {
    w->stillFor = stillFor(*w, now);
    if (w->stillFor < s.stuckAfter) all = false;
  }
  if (!all) return false;
  bool outside = false;
  for (const Worker* w : s.all) {
    const ThreadWait wait = ReadThreadWait(w->tid);
    if (wait == ThreadWait::cpu) return false;
    if (wait == ThreadWait::lock) continue;
    if (w->stillFor < stuckAfterIn(wait, s.stuckAfter)) return false;
    outside = true;
  }
  return outside;
}

// Under the lock: starts a thread for each queued job that has none, as far
// as the bound allows; whether it started any.
bool WorkerPool::grow(const std::shared_ptr<State>& state) {
  const unsigned before = state->threads;
  while (state->jobs > state->threads && state->threads < state->max) {
    try {
      std::thread(work, state).detach();
    } catch (const std::system_error&) {
      break;
    }
    ++state->threads;
  }
  return state->threads > before;
}

void WorkerPool::watch(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  while (!state->stopped) {
    if (state->jobs <= state->threads) {
      state->watcherAsleep = true;
      state->watch.wait(lock);
      state->watcherAsleep = false;
      continue;
    }
    // A job waits for a busy thread; look again once that one could have
    // become stuck.
    if (!allStuck(*state)) {
      state->watch.wait_for(lock, state->stuckAfter);
      continue;
    }
    // New threads take what waits; only once the bound is reached, or no
    // thread can be started, and all of them are stuck, is a job refused:
    // on a busy machine every thread can look stuck for a moment.
    if (grow(state)) continue;
    std::vector<std::shared_ptr<Job>> refused;
    while (state->jobs > state->threads) {
      refused.push_back(std::move(state->queued.back()));
      state->queued.pop_back();
      --state->jobs;
    }
    lock.unlock();
    for (auto& job : refused) refuse(std::move(job));
    lock.lock();
  }
}

void WorkerPool::work(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  Worker* slot;
  if (state->freeSlots.empty()) {
    slot = &state->slots.emplace_back();
  } else {
    slot = state->freeSlots.back();
    state->freeSlots.pop_back();
  }
  Worker& self = *slot;
  self.tid = ::gettid();
  clockid_t cpuClock;
  self.cpuClock = ::pthread_getcpuclockid(::pthread_self(), &cpuClock) == 0 ? std::optional(cpuClock) : std::nullopt;
  self.seenBusySince = 0;
  state->all.push_back(&self);
  while (!state->stopped) {
    std::shared_ptr<Job> job;
    if (!state->queued.empty()) {
      job = std::move(state->queued.front());
      state->queued.pop_front();
    } else {
      state->idle.push_back(&self);
      bool mayEnd = state->threads > state->warm;
      bool timedOut = false;
      while (!self.job && !state->stopped && !timedOut) {
        if (!mayEnd) {
          self.wake.wait(lock);
        } else if (self.wake.wait_for(lock, state->idleTimeout) == std::cv_status::timeout && !self.job &&
                   !state->stopped) {
          timedOut = state->threads > state->warm;
          mayEnd = false;
        }
      }
      if (timedOut) {
        std::erase(state->idle, &self);
        break;
      }
      if (!self.job) continue;  // stopped
      job = std::move(self.job);
    }
    self.busySince.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    lock.unlock();
    run(std::move(job));
    self.busySince.store(0, std::memory_order_relaxed);
    lock.lock();
    --state->jobs;
  }
  std::erase(state->all, &self);
  state->freeSlots.push_back(&self);
  --state->threads;
}

}  // namespace http::detail
