#pragma once

// The table of the cgroup collector's families and the files they come
// from. A group is one row: the extra_metrics word that turns it on, the
// part of the scrape it is timed under, its families, and its sources on
// each layout. The collector, the configuration's words and the service's
// own metrics are all built from it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/metrics/sources.h"
#include "platform/prom/prom.h"

namespace metrics {

// One family of a group. A label named "cgroup" takes the cgroup's path,
// one named "controller" or "resource" the source's controller word; any
// other is given by the parser with each value, in order.
struct FamilyInfo {
  std::string_view name;
  prom::ValueType type;
  std::string_view help;
  // What a value counts: the name's last word, before "_total" for a counter.
  std::string_view unit;
  std::span<const std::string_view> labels;
};

struct Group {
  // The extra_metrics word that turns the group on; empty for the usage
  // families, which are always read.
  std::string_view word;
  // The collector label of the service's own metrics that its part of a
  // scrape is timed under, on v1 and on the unified layout.
  std::string_view v1Part;
  std::string_view unifiedPart;
  std::span<const FamilyInfo> families;
  std::span<const Source> v1;
  std::span<const Source> unified;
};

// Every group, the usage ones first.
std::span<const Group> Groups();
// One bit per group, by its index in Groups().
using GroupSet = std::uint32_t;
inline constexpr std::size_t kMaxGroups = 31;
// The groups that the words name; unknown words are left out.
GroupSet GroupsNamed(std::span<const std::string> words);

// A source of a layout's flattened table: the row, its group, and where its
// files' texts go.
struct LayoutSource {
  const Source* source;
  std::uint8_t group;
  TextSlots slots;
};
// Every source of the layout, group by group; the first is the CPU usage
// file, whose failure at the root tells that the layout no longer holds.
std::span<const LayoutSource> SourcesOf(Layout layout);

}  // namespace metrics
