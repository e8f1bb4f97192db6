#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// The controllers of a unified root's usage files that its
// cgroup.controllers text (blank-separated words) leaves out: on a hybrid
// host memory and io may be bound to v1 hierarchies instead. The CPU file
// is the kernel's own, present without the cpu controller.
std::vector<std::string> UsageControllersLacking(std::string_view controllersText);

// The same for the root at path: empty when it is no unified root (it has
// no cgroup.controllers) or lacks none.
std::vector<std::string> UsageControllersLackingAt(const std::string& root);

}  // namespace metrics
