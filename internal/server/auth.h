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
// queue every scrape behind it. The last free slot, when there is more than
// one, is kept for addresses with a clean standing, so that a scraper with
// a new credential never waits for guesses from an address that is failing.
class PasswordCheckSlots {
 public:
  explicit PasswordCheckSlots(int slots) : free_(slots), kept_(slots > 1 ? 1 : 0) {}
  bool TryAcquire(bool clean) {
    const int reserve = clean ? 0 : kept_;
    int free = free_.load(std::memory_order_relaxed);
    while (free > reserve) {
      if (free_.compare_exchange_weak(free, free - 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void Release() { free_.fetch_add(1, std::memory_order_release); }
  bool AnyFree(bool clean) const { return free_.load(std::memory_order_relaxed) > (clean ? 0 : kept_); }

 private:
  std::atomic<int> free_;
  const int kept_;
};

inline constexpr int kConcurrentPasswordChecks = 2;

// Missing or wrong credentials get 401 with WWW-Authenticate. Credentials
// seen before pass on the I/O thread; new ones are checked on a worker,
// unless every slot is taken: then 503 at once, without a bcrypt, so that
// a flood of guesses costs the service at most `slots` cores. An address
// that failed too often of late gets 401 for new credentials without a
// bcrypt, so that it leaves the slots to the others; an address with a
// check in progress or a recent failure gets only the slots not kept.
http::Step BasicAuthStep(std::shared_ptr<webconfig::BasicAuth> auth, std::shared_ptr<PasswordCheckSlots> slots,
                         std::shared_ptr<FailedAttempts> failures);

}  // namespace server
