/*
 * Counts failed and running password checks per address under one mutex. A list holds the rows in
 * eviction order and a map finds each row by address, so both must change together. BeginCheck
 * counts a check unless it refuses it, and EndCheck then turns that count into a failure or drops
 * it.
 */
#include "internal/server/failed_attempts.h"

#include <cstring>

namespace server {

std::size_t FailedAttempts::AddressHash::operator()(const http::IpAddress& a) const {
  // The low half holds the IPv4 address and the IPv6 interface part.
  std::uint64_t high, low;
  std::memcpy(&high, a.data(), sizeof high);
  std::memcpy(&low, a.data() + sizeof high, sizeof low);
  return std::hash<std::uint64_t>{}(low ^ (high * 0x9E3779B97F4A7C15ull));
}

FailedAttempts::Standing FailedAttempts::standing(const Entry& e, Clock::time_point now) const {
  // Failures lapse with the window, but running checks still count: with a limit of 3, one failure
  // and two running checks are refused.
  const int failures = now - e.windowStart < limits_.window ? e.failures : 0;
  if (failures + e.checking == 0) return Standing::clean;
  return failures + e.checking < limits_.failures ? Standing::suspect : Standing::refused;
}

void FailedAttempts::add(Entry entry) {
  if (entries_.size() >= limits_.addresses && !byLastFailure_.empty()) {
    // The map goes first, as its key is read from the list node that pop_front destroys.
    entries_.erase(byLastFailure_.front().address);
    byLastFailure_.pop_front();
  }
  byLastFailure_.push_back(entry);
  entries_.emplace(entry.address, std::prev(byLastFailure_.end()));
}

FailedAttempts::Standing FailedAttempts::Peek(const http::IpAddress& address, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  return it == entries_.end() ? Standing::clean : standing(*it->second, now);
}

FailedAttempts::Standing FailedAttempts::BeginCheck(const http::IpAddress& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    // An empty window: the first failure starts it.
    add({address, now - limits_.window, 0, 1});
    return Standing::clean;
  }
  Entry& e = *it->second;
  // Taken before the increment, so a check does not count against itself.
  const Standing before = standing(e, now);
  if (before != Standing::refused) ++e.checking;
  return before;
}

void FailedAttempts::EndCheck(const http::IpAddress& address, Clock::time_point now, bool failed) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    // Forgotten while checking, to make room for other addresses.
    if (failed) add({address, now, 1, 0});
    return;
  }
  Entry& e = *it->second;
  // Zero is possible when the row was forgotten and then made anew by another check's failure.
  if (e.checking > 0) --e.checking;
  if (!failed) {
    // An address that only ever passes is not worth a row.
    if (e.checking == 0 && standing(e, now) == Standing::clean) {
      byLastFailure_.erase(it->second);
      entries_.erase(it);
    }
    return;
  }
  if (now - e.windowStart >= limits_.window) {
    e.windowStart = now;
    e.failures = 0;
  }
  ++e.failures;
  // Splicing moves the node without invalidating the iterator kept in the map.
  byLastFailure_.splice(byLastFailure_.end(), byLastFailure_, it->second);
}

std::size_t FailedAttempts::Remembered() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace server
