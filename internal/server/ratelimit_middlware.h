#pragma once

// The rate-limit step of the metrics middleware chain and the three options
// that configure it.

#include <cstdint>
#include <memory>

#include "internal/server/request.h"
#include "pkg/ratelimit/ratelimit.h"
#include "platform/duration/duration.h"

namespace flags {
class Application;
}

namespace server {

// Where the parsed option values live. Before RegisterRatelimitOptions the
// pointers lead to the built-in defaults (1s, 100, off), so reading them is
// always safe.
struct RatelimitOptions {
  const duration::Duration* RateLimitInterval;
  const std::int64_t* RateLimitSize;
  const bool* UseRatelimit;
};

// Declares rate_limit_interval, rate_limit_size and use_ratelimit, in that
// order, and points RatelimitOptionValues() at their values.
void RegisterRatelimitOptions(flags::Application& app);

const RatelimitOptions& RatelimitOptionValues();

// The step that takes one token per request and answers 429 "rate limited"
// when the bucket is empty. Logs the option values it was configured with.
// A null limiter (its construction failed and start-up went on) gives a
// step that lets every request pass.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter);

}  // namespace server
