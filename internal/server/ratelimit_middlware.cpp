/*
 * Holds the process-wide rate-limit options and builds the middleware step that enforces the
 * limit. The options are one table of pointers: registration redirects them to the flag values,
 * and later readers follow them. The step asks a shared limiter once per request and refuses when
 * it returns an error.
 */
#include "internal/server/ratelimit_middlware.h"

#include <utility>

#include "pkg/logger/logger.h"
#include "platform/flags/flags.h"

namespace server {
namespace {

constexpr duration::Duration defaultInterval = std::chrono::seconds(1);
constexpr std::int64_t defaultSize = 100;
constexpr bool defaultUse = false;

RatelimitOptions& options() {
  static RatelimitOptions values{&defaultInterval, &defaultSize, &defaultUse};
  return values;
}

}  // namespace

void RegisterRatelimitOptions(flags::Application& app) {
  auto& values = options();
  // The pointers lead into the application, so it must outlive their readers, and its parsed
  // values show only after Parse.
  values.RateLimitInterval = app.Flag("rate_limit_interval", "rate limit interval").Default("1s").Duration();
  values.RateLimitSize = app.Flag("rate_limit_size", "rate limit size").Default("100").Int64();
  values.UseRatelimit = app.Flag("use_ratelimit", "use rate limit").Bool();
}

const RatelimitOptions& RatelimitOptionValues() { return options(); }

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter) {
  const auto& values = RatelimitOptionValues();
  logger::Infof("ratelimit middleware init");
  logger::Debugf("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
                 duration::Format(*values.RateLimitInterval), *values.RateLimitSize);

  if (!limiter) {
    // Start-up has already logged why there is no limiter; refusing every
    // scrape instead would silence the service over a bad option.
    return [](Request&) {};
  }
  return [limiter = std::move(limiter)](Request& r) {
    if (auto err = limiter->Get()) {
      // Error is set before Fail, which sends its text as the body; it also ends the chain.
      r.Error = std::move(err);
      r.Fail(429);
    }
  };
}

}  // namespace server
