/*
 * Inserts include and exclude patterns into one tree and runs it as a state machine: Start gives
 * the root's states, Step turns a folder's states into those of a named child, and the queries
 * read the flags of those states. The constructor first builds temporary maps, then splits each
 * node's children into literals, wildcard groups and the "**" child, and last works out
 * includeAhead from the leaves up. Nothing changes the tree after that; a walk's progress is only
 * in its States vectors.
 */
#include "internal/metrics/pattern_tree.h"

#include <algorithm>
#include <functional>
#include <map>

namespace metrics {
namespace {


}  // namespace

PatternTree::PatternTree(const exporter::Selection& selection) {
  // While building, each node's children by segment text, whatever its kind.
  std::vector<std::map<std::string, std::uint32_t, std::less<>>> children(1);
  nodes_.emplace_back();
  auto add = [&](std::string_view pattern, bool include) {
    std::uint32_t at = 0;
    // Without its leading slash "/" has no segments left, so it marks node 0, the root, itself.
    std::string_view rest = pattern.substr(1);
    while (!rest.empty()) {
      std::size_t slash = rest.find('/');
      std::string_view segment = rest.substr(0, slash);
      rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
      auto found = children[at].find(segment);
      if (found == children[at].end()) {
        // Nodes go by index because growing nodes_ may move them; children grows in step, so one
        // index serves both.
        const auto next = static_cast<std::uint32_t>(nodes_.size());
        nodes_.emplace_back();
        nodes_.back().takesAnySegments = segment == "**";
        children.emplace_back();
        found = children[at].emplace(std::string(segment), next).first;
      }
      at = found->second;
    }
    (include ? nodes_[at].includeEnds : nodes_[at].excludeEnds) = true;
  };
  // Only patterns as PatternError accepts them reach a selection.
  for (const auto& pattern : selection.include) add(pattern, true);
  for (const auto& pattern : selection.exclude) add(pattern, false);

  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    Node& node = nodes_[i];
    for (auto& [segment, next] : children[i]) {
      if (segment == "**") {
        node.doubleStar = next;
      } else if (segment.find('*') == std::string::npos) {
        node.literals.push_back({segment, next});  // in order: the map is sorted
      } else {
        const std::size_t head = segment.find('*');
        // For "*.service", head is 0 and tail is 9 - 1 - 0 = 8, the length of ".service".
        const std::size_t tail = segment.size() - 1 - segment.rfind('*');
        auto group = std::find_if(node.wildcards.begin(), node.wildcards.end(), [&](const WildcardGroup& g) {
          return g.headLength == head && g.tailLength == tail;
        });
        if (group == node.wildcards.end()) group = node.wildcards.insert(group, {head, tail, {}});
        group->edges.push_back({segment, next});
      }
    }
    // Step searches a group by its edges' ends, so the edges must be sorted by that same key.
    for (auto& group : node.wildcards) {
      std::sort(group.edges.begin(), group.edges.end(),
                [&](const Edge& a, const Edge& b) { return group.ends(a.segment) < group.ends(b.segment); });
    }
  }
  // Children come after their parent: one pass from the leaves up.
  std::vector<bool> includeInSubtree(nodes_.size());
  for (std::size_t i = nodes_.size(); i-- > 0;) {
    Node& node = nodes_[i];
    bool ahead = false;
    for (const auto& [segment, next] : children[i]) {
      if (segment != "**") ahead = ahead || includeInSubtree[next];
    }
    const bool inSubtree = node.includeEnds || ahead || (node.doubleStar != kNone && includeInSubtree[node.doubleStar]);
    // "**" takes one more segment and is where it was.
    node.includeAhead = ahead || (node.takesAnySegments && inSubtree);
    includeInSubtree[i] = inSubtree;
  }
}

void PatternTree::enter(std::uint32_t node, States& out) const {
  for (; node != kNone; node = nodes_[node].doubleStar) out.push_back(node);
}

void PatternTree::Start(States& out) const {
  out.clear();
  if (!nodes_.empty()) enter(0, out);
}

// out must be another vector than from, which the clearing would otherwise empty.
void PatternTree::Step(const States& from, std::string_view name, States& out) const {
  out.clear();
  for (std::uint32_t at : from) {
    const Node& node = nodes_[at];
    if (node.takesAnySegments) enter(at, out);
    auto literal = std::lower_bound(node.literals.begin(), node.literals.end(), name,
                                    [](const Edge& e, std::string_view n) { return e.segment < n; });
    if (literal != node.literals.end() && literal->segment == name) enter(literal->node, out);
    for (const auto& group : node.wildcards) {
      // The two ends may not overlap: "a*a" needs two bytes, so it cannot match "a".
      if (name.size() < group.headLength + group.tailLength) continue;
      const auto ends = group.ends(name);
      auto e = std::lower_bound(group.edges.begin(), group.edges.end(), ends,
                                [&](const Edge& x, const auto& key) { return group.ends(x.segment) < key; });
      for (; e != group.edges.end() && group.ends(e->segment) == ends; ++e) {
        if (exporter::MatchSegment(e->segment, name)) enter(e->node, out);
      }
    }
  }
  if (out.size() > 1) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
}

bool PatternTree::Selects(const States& states) const {
  bool included = false;
  for (std::uint32_t at : states) {
    if (nodes_[at].excludeEnds) return false;
    included = included || nodes_[at].includeEnds;
  }
  return included;
}

// Excludes are not consulted, so this can be true where they rule out everything below.
bool PatternTree::MayMatchBelow(const States& states) const {
  return std::any_of(states.begin(), states.end(), [this](std::uint32_t at) { return nodes_[at].includeAhead; });
}

// The names are views into the tree's own strings and must not outlive it. On false, out may hold
// part of a list.
bool PatternTree::LiteralChildren(const States& states, std::vector<std::string_view>& out) const {
  out.clear();
  for (std::uint32_t at : states) {
    const Node& node = nodes_[at];
    if (node.takesAnySegments || !node.wildcards.empty()) return false;
    for (const auto& edge : node.literals) out.push_back(edge.segment);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return true;
}

}  // namespace metrics
