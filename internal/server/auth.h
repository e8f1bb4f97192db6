#pragma once

// The basic authentication step that runs first on every request when the
// web configuration names users.

#include <atomic>
#include <memory>

#include "internal/server/failed_attempts.h"
#include "platform/http/http.h"
#include "platform/webconfig/webconfig.h"

namespace server {

// How many password checks (full bcrypts) may run at once. A bcrypt is
// tens of milliseconds of CPU on a worker, and the pool grows only for
// workers that sleep, so without a bound a stream of wrong passwords would
// queue every scrape behind it.
class PasswordCheckSlots {
 public:
  explicit PasswordCheckSlots(int slots) : free_(slots) {}
  bool TryAcquire() {
    int free = free_.load(std::memory_order_relaxed);
    while (free > 0) {
      if (free_.compare_exchange_weak(free, free - 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void Release() { free_.fetch_add(1, std::memory_order_release); }
  bool AnyFree() const { return free_.load(std::memory_order_relaxed) > 0; }

 private:
  std::atomic<int> free_;
};

inline constexpr int kConcurrentPasswordChecks = 2;

// Missing or wrong credentials get 401 with WWW-Authenticate. Credentials
// seen before pass on the I/O thread; new ones are checked on a worker,
// unless every slot is taken: then 503 at once, without a bcrypt, so that
// a flood of guesses costs the service at most `slots` cores. An address
// that failed too often of late gets 401 for new credentials without a
// bcrypt, so that it leaves the slots to the others.
http::Step BasicAuthStep(std::shared_ptr<webconfig::BasicAuth> auth, std::shared_ptr<PasswordCheckSlots> slots,
                         std::shared_ptr<FailedAttempts> failures);

}  // namespace server
