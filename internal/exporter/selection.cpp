#include "internal/exporter/selection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace exporter {
namespace {

// Cuts the first segment off segments ("a/b/c" gives "a", leaving "b/c").
std::string_view nextSegment(std::string_view& segments) {
  std::size_t slash = segments.find('/');
  std::string_view segment = segments.substr(0, slash);
  segments.remove_prefix(slash == std::string_view::npos ? segments.size() : slash + 1);
  return segment;
}

// A path or pattern without its leading slash: "" for the root.
std::string_view segmentsOf(std::string_view path) { return path.substr(path.empty() ? 0 : 1); }

}  // namespace

// On a mismatch the last '*' takes one byte more: linear in practice,
// quadratic at worst over one short segment.
bool MatchSegment(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      p++;
      n++;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') p++;
  return p == pattern.size();
}

namespace {

// pattern and path as segment lists. With below, whether a path that
// extends path by at least one segment could match. As MatchSegment one
// level up: on a mismatch the last "**" takes one segment more, so many
// "**" cost rows times segments, where trying every split of the path
// between them grew exponentially with their number.
bool matchSegments(std::string_view pattern, std::string_view path, bool below) {
  std::string_view afterStar;  // pattern after the last "**" met
  std::string_view resume;     // path from where that "**" stops taking segments
  bool starred = false;
  while (!path.empty()) {
    std::string_view patternRest = pattern;
    std::string_view segment = nextSegment(patternRest);
    std::string_view pathRest = path;
    std::string_view name = nextSegment(pathRest);
    if (!pattern.empty() && segment == "**") {
      // Whatever follows the path, "**" can take it up to a match.
      if (below) return true;
      starred = true;
      pattern = afterStar = patternRest;
      resume = path;
    } else if (!pattern.empty() && MatchSegment(segment, name)) {
      pattern = patternRest;
      path = pathRest;
    } else if (starred) {
      nextSegment(resume);
      pattern = afterStar;
      path = resume;
    } else {
      return false;
    }
  }
  // Any segments left in the pattern can take a deeper path.
  if (below) return !pattern.empty();
  while (!pattern.empty()) {
    if (nextSegment(pattern) != "**") return false;
  }
  return true;
}

}  // namespace

std::string PatternError(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') return "does not start with /";
  if (pattern == "/") return {};
  if (pattern.find('\0') != std::string_view::npos) return "holds a NUL byte";
  std::string_view segments = segmentsOf(pattern);
  while (true) {
    bool last = segments.find('/') == std::string_view::npos;
    std::string_view segment = nextSegment(segments);
    if (segment.empty()) return "has an empty segment";
    if (segment == "." || segment == "..") return "has a . or .. segment";
    if (segment != "**" && segment.find("**") != std::string_view::npos) return "has ** inside a segment";
    if (last) return {};
  }
}

bool MatchPattern(std::string_view pattern, std::string_view path) {
  return matchSegments(segmentsOf(pattern), segmentsOf(path), false);
}

bool MayMatchBelow(std::string_view pattern, std::string_view path) {
  return matchSegments(segmentsOf(pattern), segmentsOf(path), true);
}

bool Selection::Selects(std::string_view path) const {
  bool included = false;
  for (const auto& pattern : include) {
    if (MatchPattern(pattern, path)) {
      included = true;
      break;
    }
  }
  if (!included) return false;
  for (const auto& pattern : exclude) {
    if (MatchPattern(pattern, path)) return false;
  }
  return true;
}

std::string RefusedExcludeWarning(const Selection& selection) {
  // Items of one flow list share a line, named once.
  std::vector<std::uint32_t> lines = selection.refusedExcludeLines;
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  if (lines.empty()) return {};
  return fmt::format(
      "cgroups: exclude pattern on line{} {} refused; only the root cgroup is exported until the configuration "
      "file is fixed",
      lines.size() > 1 ? "s" : "", fmt::join(lines, ", "));
}

}  // namespace exporter
