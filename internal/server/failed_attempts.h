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

  explicit FailedAttempts(Limits limits) : limits_(limits) {}

  // Whether a password from this address may still be checked. Thread-safe.
  bool MayCheck(const http::IpAddress& address, Clock::time_point now) const;
  // Counts one failed check. Past the bound on addresses, the one that
  // failed least recently is forgotten.
  void Failed(const http::IpAddress& address, Clock::time_point now);
  std::size_t Remembered() const;

 private:
  struct Entry {
    http::IpAddress address;
    Clock::time_point windowStart;
    int failures;
  };
  struct AddressHash {
    std::size_t operator()(const http::IpAddress& a) const;
  };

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
