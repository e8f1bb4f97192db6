#pragma once

// A global token bucket: up to size requests pass at once, then one per
// interval as the refill task adds tokens back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/duration/duration.h"
#include "platform/errors/error.h"

namespace ratelimit {

// A periodic timer with the usual ticker semantics: ticks fall on
// start + k*period; a reader that is late finds one tick pending and gets it
// at once, the other missed ticks are dropped (never made up in a burst).
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  Ticker(Clock::time_point start, duration::Duration period);

  // Consumes the next tick as seen at time now and returns when it fires:
  // the next grid point, or now itself when a tick is already pending. The
  // caller sleeps until then; keeping the sleep out lets tests check the
  // schedule without waiting.
  Clock::time_point Take(Clock::time_point now);

 private:
  Clock::time_point next_;
  duration::Duration period_;
};

class RateLimiter {
 public:
  RateLimiter(duration::Duration interval, std::int64_t size);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token without waiting; ErrRateLimited() when the bucket is empty.
  errors::Error Get();

  // One refill step, what the refill task does on every tick: adds one token
  // unless the bucket is full.
  void refill();

  // The tokens in the bucket now (0 to size); a snapshot, for tests and logs.
  std::int64_t Available() const { return tokens.load(std::memory_order_relaxed); }

 private:
  friend errors::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(duration::Duration, std::int64_t);

  // The bucket is a counter rather than a queue: taking and adding are one
  // compare-and-swap each, so counts stay exact under contention and a large
  // size costs no memory.
  std::atomic<std::int64_t> tokens;
  const std::int64_t size;
  const duration::Duration limit;
  // Touched only by the refill task once it runs.
  Ticker ticker;
};

// The error Get returns when the bucket is empty ("rate limited").
const errors::Error& ErrRateLimited();

// Builds a full bucket of size tokens refilled one token per interval and
// starts its refill task. Fails with "limit must be greater than zero" when
// size is not positive (checked first), then "invalid limit" when interval
// is not positive. The refill task runs on its own detached thread for as
// long as the limiter is referenced anywhere else.
errors::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(duration::Duration interval, std::int64_t size);

}  // namespace ratelimit
