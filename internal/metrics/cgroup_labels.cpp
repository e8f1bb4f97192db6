/*
 * Gives each exported path a label that is valid UTF-8 and unique: Assign stores only the paths
 * whose text must change, and Of falls back to the path itself for the rest.
 */
#include "internal/metrics/cgroup_labels.h"

#include <algorithm>
#include <unordered_set>

#include "platform/text/text.h"

namespace metrics {

void CgroupLabels::Assign(const CgroupPaths& paths) {
  renamed_.clear();
  for (std::size_t i = 0; i < paths.Size(); ++i) {
    if (!text::IsValidUtf8(paths[i])) renamed_.push_back({i, text::ToValidUtf8(paths[i])});
  }
  if (renamed_.empty()) return;
  // The views point into paths, which must stay unchanged while this runs.
  std::unordered_set<std::string_view> taken;
  for (std::size_t i = 0; i < paths.Size(); ++i) {
    if (text::IsValidUtf8(paths[i])) taken.insert(paths[i]);
  }
  for (auto& r : renamed_) {
    const std::size_t base = r.label.size();
    for (int n = 2; taken.contains(r.label); ++n) {
      // Cuts off the suffix tried before, so "#3" replaces "#2" rather than following it.
      r.label.resize(base);
      r.label += '#';
      r.label += std::to_string(n);
    }
    taken.insert(r.label);  // renamed_ never grows again: the view stays valid
  }
}

std::string_view CgroupLabels::Of(std::size_t i, std::string_view path) const {
  if (renamed_.empty()) return path;
  // Assign fills renamed_ in rising index order, which this search needs.
  auto r = std::lower_bound(renamed_.begin(), renamed_.end(), i,
                            [](const Renamed& x, std::size_t index) { return x.index < index; });
  return r != renamed_.end() && r->index == i ? std::string_view(r->label) : path;
}

}  // namespace metrics
