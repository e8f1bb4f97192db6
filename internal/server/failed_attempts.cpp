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

bool FailedAttempts::MayCheck(const http::IpAddress& address, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return true;
  const Entry& e = *it->second;
  return e.failures < limits_.failures || now - e.windowStart >= limits_.window;
}

void FailedAttempts::Failed(const http::IpAddress& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    if (entries_.size() >= limits_.addresses && !byLastFailure_.empty()) {
      entries_.erase(byLastFailure_.front().address);
      byLastFailure_.pop_front();
    }
    byLastFailure_.push_back({address, now, 1});
    entries_.emplace(address, std::prev(byLastFailure_.end()));
    return;
  }
  Entry& e = *it->second;
  if (now - e.windowStart >= limits_.window) {
    e.windowStart = now;
    e.failures = 0;
  }
  ++e.failures;
  byLastFailure_.splice(byLastFailure_.end(), byLastFailure_, it->second);
}

std::size_t FailedAttempts::Remembered() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace server
