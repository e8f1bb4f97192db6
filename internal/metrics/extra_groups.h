#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// The groups of families that the extra_metrics key turns on, beside the
// usage families that are always there.
enum class ExtraGroup { Pressure, Throttling, OOM, Limits, WorkingSet };
inline constexpr std::size_t kExtraGroupCount = 5;
// The configuration's word for each group, in ExtraGroup order.
inline constexpr std::string_view kExtraGroupNames[kExtraGroupCount] = {"pressure", "throttling", "oom", "limits",
                                                                         "working_set"};
std::optional<ExtraGroup> ExtraGroupNamed(std::string_view name);
// Why name is no group, or empty.
std::string ExtraGroupError(std::string_view name);
// One bit per ExtraGroup.
using ExtraGroups = unsigned;
// The groups of the known names; unknown ones are left out.
ExtraGroups ExtraGroupsNamed(const std::vector<std::string>& names);

}  // namespace metrics
