#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace metrics {

// How many responses went out with each status code. Counting is one
// relaxed atomic add on the sending thread (and one more the first time a
// code is seen): no lock, no allocation.
class ResponseCounts {
 public:
  static constexpr int kLowest = 100;
  static constexpr int kHighest = 599;

  // A status outside kLowest..kHighest is not an HTTP status and is not
  // counted.
  void Count(int status) noexcept {
    if (status < kLowest || status > kHighest) return;
    auto i = static_cast<std::size_t>(status - kLowest);
    if (counts_[i].fetch_add(1, std::memory_order_relaxed) == 0) {
      seen_[i / 64].fetch_or(std::uint64_t{1} << (i % 64), std::memory_order_relaxed);
    }
  }

  // fn(status, count) for each status counted so far, lowest first, so that
  // a scrape looks at the few codes in use and not at all of them.
  template <class Fn>
  void ForEachCounted(Fn fn) const {
    for (std::size_t word = 0; word < seen_.size(); ++word) {
      for (std::uint64_t bits = seen_[word].load(std::memory_order_relaxed); bits != 0; bits &= bits - 1) {
        std::size_t i = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        fn(kLowest + static_cast<int>(i), counts_[i].load(std::memory_order_relaxed));
      }
    }
  }

 private:
  static constexpr std::size_t kCodes = kHighest - kLowest + 1;
  std::array<std::atomic<std::uint64_t>, kCodes> counts_{};
  std::array<std::atomic<std::uint64_t>, (kCodes + 63) / 64> seen_{};
};

// The process's counts, which the HTTP server adds to when exporter_metrics
// is on.
ResponseCounts& ServiceResponseCounts();

}  // namespace metrics
