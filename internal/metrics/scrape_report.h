#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace metrics {

// The parts of a cgroup scrape that the service's own metrics time: one
// per group of the family table, by its index in Groups(), and the walk of
// a selection.
inline constexpr std::size_t kMaxScrapeParts = 32;
inline constexpr std::size_t kWalkPart = kMaxScrapeParts - 1;

// What one scrape of the cgroup collector spent on each part, and whether
// each part read everything it should have. A cgroup that vanished or a
// file that a kernel does not have is no failure; any failure that the
// log reports (once, for a child) is, on every scrape it recurs.
struct ScrapeReport {
  std::array<bool, kMaxScrapeParts> ran{};
  std::array<bool, kMaxScrapeParts> failed{};
  std::array<std::uint64_t, kMaxScrapeParts> nanoseconds{};
  // Names the parts by the layout: "io" on the unified layout, "blkio" on v1.
  bool unified = false;
  // Whether the scrape walked a selection; the two counts below are its:
  // every cgroup it matched, as the limit's log line counts them, and how
  // many of those the limit left out.
  bool selection = false;
  std::size_t selected = 0;
  std::size_t dropped = 0;
};

// The collector label of a part.
std::string_view ScrapePartName(std::size_t part, bool unified);

}  // namespace metrics
