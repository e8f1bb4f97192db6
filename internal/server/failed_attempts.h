#pragma once

// Failed password checks per client address, so that one address sending
// wrong passwords cannot keep the password check slots to itself.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/http/http.h"

namespace server {

class FailedAttempts {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    int failures;            // failed checks that close an address's window
    Clock::duration window;  // counted from the address's first failure in it
    std::size_t addresses;   // addresses remembered at once
  };
  // Where an address stands. A check in progress counts as a failure until
  // it passes: a burst of guesses from one address is held to the limit
  // before any of them has failed, and only its first check is clean.
  enum class Standing {
    clean,    // no failure in the window and no check in progress
    suspect,  // failures or checks in progress, below the limit
    refused,  // at the limit: no check until the window ends
  };

  explicit FailedAttempts(Limits limits) : limits_(limits) {}

  // Thread-safe, all of them. Where the address stands, counting nothing.
  Standing Peek(const http::IpAddress& address, Clock::time_point now) const;
  // Where the address stood as its check starts; unless refused, the check
  // is counted until EndCheck.
  Standing BeginCheck(const http::IpAddress& address, Clock::time_point now);
  // Ends a check that BeginCheck let start; a failed one is counted in the
  // window. Past the bound on addresses, the one that failed least recently
  // is forgotten.
  void EndCheck(const http::IpAddress& address, Clock::time_point now, bool failed);
  std::size_t Remembered() const;

 private:
  struct Entry {
    http::IpAddress address;
    Clock::time_point windowStart;
    int failures = 0;
    int checking = 0;
  };
  struct AddressHash {
    std::size_t operator()(const http::IpAddress& a) const;
  };
  // Under the lock.
  Standing standing(const Entry& e, Clock::time_point now) const;
  // Under the lock: a new row, in place of the least recent one past the bound.
  void add(Entry entry);

  const Limits limits_;
  mutable std::mutex mu_;
  std::list<Entry> byLastFailure_;  // least recent first
  std::unordered_map<http::IpAddress, std::list<Entry>::iterator, AddressHash> entries_;
};

// A few wrong passwords in a row from one address are a typo; more within
// ten seconds are guesses, answered 401 without a bcrypt. The table stays
// near 100 KiB.
inline constexpr FailedAttempts::Limits kFailedAttemptLimits{5, std::chrono::seconds(10), 1024};

}  // namespace server
