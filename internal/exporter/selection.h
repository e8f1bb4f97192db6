#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Which cgroups under the root a scrape exports, by patterns over their
// paths. A path starts with '/' and names folders under the root ("/" is
// the root itself, "/system.slice/nginx.service" a child).
namespace exporter {

inline constexpr std::int64_t kDefaultCgroupLimit = 1000;

// Why pattern cannot be used, or empty. A pattern is a path whose segments
// may hold '*' (any run of bytes within the segment) or be "**" alone (any
// number of segments, none included); "/" alone is the root.
std::string PatternError(std::string_view pattern);

// Whether name matches one segment of a pattern, where '*' matches any run
// of bytes.
bool MatchSegment(std::string_view segment, std::string_view name);

// Whether path matches pattern; both as PatternError accepts them.
bool MatchPattern(std::string_view pattern, std::string_view path);

// Whether some folder strictly below path could match pattern: a walk
// descends into path only then.
bool MayMatchBelow(std::string_view pattern, std::string_view path);

struct Selection {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  // Most cgroups one scrape exports; positive.
  std::int64_t limit = kDefaultCgroupLimit;
  // Lines of the configuration file with an exclude pattern that was
  // refused. Without it, what it was meant to hide would be exported.
  std::vector<std::uint32_t> refusedExcludeLines{};

  // No include pattern, or a refused exclude pattern: the root alone, read
  // as it always was.
  bool RootOnly() const { return include.empty() || !refusedExcludeLines.empty(); }
  bool Selects(std::string_view path) const;
};

// The warn line for a selection with refused exclude patterns, or empty.
std::string RefusedExcludeWarning(const Selection& selection);

}  // namespace exporter
