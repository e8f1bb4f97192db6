#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/cgroup_tree.h"

namespace metrics {

// The cgroup label of each path a scrape exports. A label value must be
// valid UTF-8, and a folder's name need not be: each byte that begins no
// valid sequence is shown as U+FFFD. Where that makes a label some other
// exported path already has (names that are valid keep theirs), "#2",
// "#3", ... is added, the first free one, taking the paths in byte order:
// the body never holds two series with the same labels.
class CgroupLabels {
 public:
  // paths sorted, each once.
  void Assign(const CgroupPaths& paths);
  // The label of paths[i], whose path is path.
  std::string_view Of(std::size_t i, std::string_view path) const;

 private:
  struct Renamed {
    std::size_t index;
    std::string label;
  };
  std::vector<Renamed> renamed_;  // by index
};

}  // namespace metrics
