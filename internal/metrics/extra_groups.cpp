/*
 * Turns the configuration's words for extra groups into ExtraGroup values, an error text or a bit
 * set, all by one exact, case-sensitive search of kExtraGroupNames.
 */
#include "internal/metrics/extra_groups.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace metrics {

std::optional<ExtraGroup> ExtraGroupNamed(std::string_view name) {
  for (std::size_t i = 0; i < kExtraGroupCount; ++i) {
    if (kExtraGroupNames[i] == name) return static_cast<ExtraGroup>(i);
  }
  return std::nullopt;
}

std::string ExtraGroupError(std::string_view name) {
  if (ExtraGroupNamed(name)) return {};
  return fmt::format("extra_metrics: unknown group \"{}\" (known: {})", name, fmt::join(kExtraGroupNames, ", "));
}

ExtraGroups ExtraGroupsNamed(const std::vector<std::string>& names) {
  ExtraGroups groups = 0;
  for (const auto& name : names) {
    // The enum value is the bit's position: "pressure" and "oom" set bits 0 and 2, which gives 5.
    // A repeated name changes nothing.
    if (auto group = ExtraGroupNamed(name)) groups |= 1u << static_cast<unsigned>(*group);
  }
  return groups;
}

}  // namespace metrics
