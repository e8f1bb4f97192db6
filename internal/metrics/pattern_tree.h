#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/exporter/selection.h"

namespace metrics {

// A selection's include and exclude patterns compiled once into one tree of
// segments, so that a walk tests every pattern at each folder at once: its
// cost grows with the patterns alive at a folder, not with all of them.
// Patterns sharing leading segments share nodes; a folder's name is looked
// up among literal segments by binary search, and only the wildcard
// segments whose text before the first '*' starts the name are tried.
class PatternTree {
 public:
  // The patterns alive at a folder: the tree nodes its path leads to.
  using States = std::vector<std::uint32_t>;

  PatternTree() = default;
  explicit PatternTree(const exporter::Selection& selection);

  // The states of the root, "/".
  void Start(States& out) const;
  // The states of a child named name of a folder in states from.
  void Step(const States& from, std::string_view name, States& out) const;

  // Whether an include pattern matches the folder, and no exclude one does.
  bool Selects(const States& states) const;
  // Whether an include pattern could match some folder below.
  bool MayMatchBelow(const States& states) const;
  // When every pattern alive at the folder needs a child of a literal name,
  // those names (sorted, each once) in out, and true: probing them is
  // cheaper than listing the folder when they are few.
  bool LiteralChildren(const States& states, std::vector<std::string_view>& out) const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  struct Edge {
    std::string segment;
    std::uint32_t node;
  };
  // Wildcard segments with the same number of literal bytes before their
  // first '*' and after their last, sorted by those bytes: a name can
  // match only the edges whose ends it shares.
  struct WildcardGroup {
    std::size_t headLength;
    std::size_t tailLength;
    std::vector<Edge> edges;

    std::pair<std::string_view, std::string_view> ends(std::string_view text) const {
      return {text.substr(0, headLength), text.substr(text.size() - tailLength)};
    }
  };
  struct Node {
    std::vector<Edge> literals;  // sorted by segment
    std::vector<WildcardGroup> wildcards;
    std::uint32_t doubleStar = kNone;  // the child through "**"
    bool takesAnySegments = false;     // reached through "**": stays on any segment
    bool includeEnds = false;
    bool excludeEnds = false;
    bool includeAhead = false;  // an include pattern ends after one segment or more
  };

  // Adds node and what "**" reaches from it without taking a segment.
  void enter(std::uint32_t node, States& out) const;

  std::vector<Node> nodes_;
};

}  // namespace metrics
