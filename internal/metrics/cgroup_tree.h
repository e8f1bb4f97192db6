#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/pattern_tree.h"

namespace metrics {

using exporter::Selection;

// Cgroup paths ("/" for the root, "/a/b" below it) in one buffer, kept by
// the thread that scrapes: once it has grown to a host's tree, listing the
// tree again allocates nothing.
class CgroupPaths {
 public:
  void Clear() {
    bytes_.clear();
    spans_.clear();
  }
  void Add(std::string_view path);
  // Sorted by their bytes, each once.
  void SortUnique();
  // Keeps the first n.
  void Truncate(std::size_t n) {
    if (n < spans_.size()) spans_.resize(n);
  }
  std::size_t Size() const { return spans_.size(); }
  std::string_view operator[](std::size_t i) const { return {bytes_.data() + spans_[i].offset, spans_[i].length}; }

 private:
  struct Span {
    std::size_t offset;
    std::size_t length;
  };
  std::string bytes_;
  std::vector<Span> spans_;
};

// Appends to out every folder under each hierarchy (a folder holding a
// tree of cgroups: the root on the unified layout, each controller's
// folder on v1) that an include pattern of tree matches and no exclude
// pattern does. One walk per hierarchy goes down only where an include
// pattern can still match, and where the patterns alive at a folder name
// only a few literal children, opens those in place of listing it. A
// folder that cannot be listed (gone meanwhile, say) is passed over.
// Unsorted, and a path found in several hierarchies is added once per
// hierarchy.
void FindCgroups(std::span<const std::string> hierarchies, const PatternTree& tree, CgroupPaths& out);

}  // namespace metrics
