#include "pkg/ratelimit/ratelimit.h"

#include <exception>
#include <limits>
#include <thread>

namespace ratelimit {
namespace {

// An interval near the 64-bit limit (about 292 years) would overflow the
// clock; such a timer simply never fires again.
Ticker::Clock::time_point addSaturated(Ticker::Clock::time_point t, duration::Duration d) {
  const auto room = Ticker::Clock::time_point::max() - t;
  if (d >= room) return Ticker::Clock::time_point::max();
  return t + d;
}

// Runs on its own thread until the limiter is gone. It holds the limiter only
// while it touches it, never while it sleeps, so the limiter's lifetime is
// decided by its owners alone; in the service that is the whole process.
void startRefreshTokens(std::weak_ptr<RateLimiter> weak, Ticker* ticker) {
  for (;;) {
    Ticker::Clock::time_point when;
    {
      auto limiter = weak.lock();
      if (!limiter) return;
      when = ticker->Take(Ticker::Clock::now());
    }
    std::this_thread::sleep_until(when);
    auto limiter = weak.lock();
    if (!limiter) return;
    limiter->refill();
  }
}

}  // namespace

Ticker::Ticker(Clock::time_point start, duration::Duration period)
    : next_(addSaturated(start, period)), period_(period) {}

Ticker::Clock::time_point Ticker::Take(Clock::time_point now) {
  if (now < next_) {
    const auto when = next_;
    next_ = addSaturated(next_, period_);
    return when;
  }
  // Late: the one pending tick fires now, and the schedule resumes at the
  // first grid point after now.
  const auto missed = (now - next_) / period_ + 1;
  next_ = missed > (Clock::time_point::max() - next_) / period_ ? Clock::time_point::max()
                                                                  : next_ + missed * period_;
  return now;
}

RateLimiter::RateLimiter(duration::Duration interval, std::int64_t size)
    : tokens(size), size(size), limit(interval), ticker(Ticker::Clock::now(), interval) {}

errors::Error RateLimiter::Get() {
  auto current = tokens.load(std::memory_order_relaxed);
  while (current > 0) {
    if (tokens.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return {};
    }
  }
  return ErrRateLimited();
}

void RateLimiter::refill() {
  auto current = tokens.load(std::memory_order_relaxed);
  while (current < size) {
    if (tokens.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return;
    }
  }
}

const errors::Error& ErrRateLimited() {
  static const errors::Error err("rate limited");
  return err;
}

errors::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(duration::Duration interval, std::int64_t size) {
  if (size <= 0) return {nullptr, errors::Error("limit must be greater than zero")};
  if (interval <= duration::Duration::zero()) return {nullptr, errors::Error("invalid limit")};

  auto limiter = std::make_shared<RateLimiter>(interval, size);
  try {
    // Detached: nothing joins it, and the process may end while it sleeps.
    std::thread(startRefreshTokens, std::weak_ptr<RateLimiter>(limiter), &limiter->ticker).detach();
  } catch (const std::exception& e) {
    return {nullptr, errors::Errorf("start refill task: {}", e.what())};
  }
  return {std::move(limiter), {}};
}

}  // namespace ratelimit
