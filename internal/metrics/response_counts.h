#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace metrics {

// How many responses went out with each status code. Counting is one
// relaxed atomic add on the sending thread: no lock, no allocation.
class ResponseCounts {
 public:
  static constexpr int kLowest = 100;
  static constexpr int kHighest = 599;

  // A status outside kLowest..kHighest is not an HTTP status and is not
  // counted.
  void Count(int status) noexcept {
    if (status < kLowest || status > kHighest) return;
    counts_[static_cast<std::size_t>(status - kLowest)].fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t Of(int status) const noexcept {
    if (status < kLowest || status > kHighest) return 0;
    return counts_[static_cast<std::size_t>(status - kLowest)].load(std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<std::uint64_t>, kHighest - kLowest + 1> counts_{};
};

// The process's counts, which the HTTP server adds to when exporter_metrics
// is on.
ResponseCounts& ServiceResponseCounts();

}  // namespace metrics
