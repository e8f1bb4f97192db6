#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace metrics {

// The parts of a cgroup scrape that the service's own metrics time, each
// named by the collector label it carries there.
enum class ScrapePart : std::uint8_t { CPU, Memory, IO, Walk, Pressure, Throttling, OOM, Limits, WorkingSet };
inline constexpr std::size_t kScrapePartCount = 9;

// What one scrape of the cgroup collector spent on each part, and whether
// each part read everything it should have. A cgroup that vanished or a
// file that a kernel does not have is no failure; any failure that the
// log reports (once, for a child) is, on every scrape it recurs.
struct ScrapeReport {
  std::array<bool, kScrapePartCount> ran{};
  std::array<bool, kScrapePartCount> failed{};
  std::array<std::uint64_t, kScrapePartCount> nanoseconds{};
  // Names the IO part: "io" on the unified layout, "blkio" on v1.
  bool unified = false;
  // Whether the scrape walked a selection; the two counts below are its:
  // every cgroup it matched, as the limit's log line counts them, and how
  // many of those the limit left out.
  bool selection = false;
  std::size_t selected = 0;
  std::size_t dropped = 0;

  void Clear() { *this = ScrapeReport{}; }
};

// The calling thread's report. The cgroup collector fills it during a
// scrape when reporting is on, and the collectors gathered after it on the
// same thread read it: a registry gathers collector after collector on the
// thread that scrapes.
ScrapeReport& ThreadScrapeReport();

// The collector label of a part.
std::string_view ScrapePartName(ScrapePart part, bool unified);

}  // namespace metrics
