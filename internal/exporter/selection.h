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

// Whether path matches pattern; both as PatternError accepts them.
bool MatchPattern(std::string_view pattern, std::string_view path);

// Whether some folder strictly below path could match pattern: a walk
// descends into path only then.
bool MayMatchBelow(std::string_view pattern, std::string_view path);

// The folder a walk for pattern starts from: its segments before the first
// one with a wildcard ("/" when the first has one).
std::string_view FixedPrefix(std::string_view pattern);

struct Selection {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  // Most cgroups one scrape exports; positive.
  std::int64_t limit = kDefaultCgroupLimit;

  // No include pattern: the root alone, read as it always was.
  bool RootOnly() const { return include.empty(); }
  bool Selects(std::string_view path) const;
};

}  // namespace exporter
