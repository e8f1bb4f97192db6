// The cgroup selection patterns: the first line is a pattern, each further
// line a path. The matcher is checked against a plain table over every
// split of the path, which is slow but obviously right; a cgroup tree
// deep enough, under a pattern with many "**", must not make it hang.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/metrics/pattern_tree.h"
#include "internal/exporter/selection.h"

namespace {

std::vector<std::string_view> segmentsOf(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path == "/") return segments;
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

// A path as the cgroup file system names one: "/" or non-empty names.
bool validPath(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.front() != '/' || path.back() == '/') return false;
  return path.find("//") == std::string_view::npos;
}

// Whether pattern matches name, by a table over every prefix of each.
bool referenceSegment(std::string_view pattern, std::string_view name) {
  std::vector<bool> row(name.size() + 1, false);
  row[0] = true;
  for (char c : pattern) {
    std::vector<bool> next(name.size() + 1, false);
    for (std::size_t n = 0; n <= name.size(); n++) {
      if (c == '*') {
        next[n] = row[n] || (n > 0 && next[n - 1]);
      } else {
        next[n] = n > 0 && row[n - 1] && name[n - 1] == c;
      }
    }
    row = std::move(next);
  }
  return row[name.size()];
}

struct Reference {
  bool match;
  bool below;  // some path one or more segments deeper matches
};

Reference reference(std::string_view pattern, std::string_view path) {
  auto patternSegments = segmentsOf(pattern);
  auto pathSegments = segmentsOf(path);
  std::size_t n = pathSegments.size();
  // row[k]: the pattern's segments so far match the path's first k.
  std::vector<bool> row(n + 1, false);
  row[0] = true;
  bool below = false;
  for (std::string_view segment : patternSegments) {
    // The whole path taken by the segments so far, some left for deeper.
    below = below || row[n];
    std::vector<bool> next(n + 1, false);
    for (std::size_t k = 0; k <= n; k++) {
      if (segment == "**") {
        next[k] = row[k] || (k > 0 && next[k - 1]);
      } else {
        next[k] = k > 0 && row[k - 1] && referenceSegment(segment, pathSegments[k - 1]);
      }
    }
    row = std::move(next);
  }
  bool match = row[n];
  // A final "**" that took the whole path takes deeper paths too.
  below = below || (match && !patternSegments.empty() && patternSegments.back() == "**");
  return {match, below};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  std::string_view pattern = input.substr(0, newline);
  if (!exporter::PatternError(pattern).empty()) return 0;
  const metrics::PatternTree tree(exporter::Selection{.include = {std::string(pattern)}, .exclude = {}});
  std::string_view paths = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  while (!paths.empty()) {
    newline = paths.find('\n');
    std::string_view path = paths.substr(0, newline);
    paths.remove_prefix(newline == std::string_view::npos ? paths.size() : newline + 1);
    if (!validPath(path)) continue;
    auto [match, below] = reference(pattern, path);
    if (exporter::MatchPattern(pattern, path) != match) std::abort();
    if (exporter::MayMatchBelow(pattern, path) != below) std::abort();
    // The compiled tree a walk uses agrees with the pattern matched alone.
    metrics::PatternTree::States states;
    metrics::PatternTree::States next;
    tree.Start(states);
    for (std::string_view segment : segmentsOf(path)) {
      tree.Step(states, segment, next);
      states.swap(next);
    }
    if (tree.Selects(states) != match || tree.MayMatchBelow(states) != below) std::abort();
    if (!match) continue;
    // A walk from the root reaches the path: it descends through each
    // folder above it.
    for (std::string_view folder = path; folder != "/";) {
      folder = folder.substr(0, folder.rfind('/'));
      if (folder.empty()) folder = "/";
      if (!exporter::MayMatchBelow(pattern, folder)) std::abort();
    }
  }
  return 0;
}
