/*
 * Checks the cgroup selection rules through tables of literal cases, without a real cgroup tree.
 * The path-matching tables run from single segments to a deep path, and the walk's pruning, the
 * pattern validator and the include/exclude rule each have their own cases. Table rows are
 * compared with EXPECT_EQ and print their input, so one bad row neither hides the rest nor needs a
 * debugger to find.
 */
#include "internal/exporter/selection.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MatchPattern, WildcardsWithinAndAcrossSegments) {
  struct Case {
    std::string_view pattern;
    std::string_view path;
    bool match;
  } cases[] = {
      {"/", "/", true},
      {"/", "/a", false},
      {"/a", "/", false},
      {"/a", "/a", true},
      {"/a", "/ab", false},
      {"/a", "/a/b", false},
      {"/*", "/", false},
      {"/*", "/a", true},
      {"/*", "/a/b", false},
      {"/system.slice/*.service", "/system.slice/nginx.service", true},
      {"/system.slice/*.service", "/system.slice/nginx.socket", false},
      {"/system.slice/*.service", "/system.slice/a/b.service", false},
      {"/system.slice/*.service", "/system.slice/.service", true},
      {"/a*b*c", "/abbbc", true},
      {"/a*b*c", "/acb", false},
      {"/**", "/", true},
      {"/**", "/a/b/c", true},
      {"/k/**", "/k", true},
      {"/k/**", "/k/pod1", true},
      {"/k/**", "/k/pod1/ctr1", true},
      {"/k/**", "/kx", false},
      {"/k/**", "/", false},
      {"/**/x", "/x", true},
      {"/**/x", "/a/b/x", true},
      {"/**/x", "/a/x/b", false},
      {"/a/**/b/**/c", "/a/b/c", true},
      {"/a/**/b/**/c", "/a/1/b/2/3/c", true},
      {"/a/**/b/**/c", "/a/1/2/c", false},
      {"/*/**", "/", false},
      {"/*/**", "/a/b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exporter::MatchPattern(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
  }
}

// A container may nest its cgroups as deep as it likes: trying every split
// of such a path between a dozen "**" would not end within the test's time.
TEST(MatchPattern, ManyDoubleStarsOverADeepPath) {
  std::string deep;
  for (int i = 0; i < 60; i++) deep += "/a";
  std::string stars;
  for (int i = 0; i < 12; i++) stars += "/**";
  // Against 60 "a" segments the twelve pairs match the first twelve, then the last "**" takes one
  // segment more at a time, 48 times, until its "a" lands on the final one.
  std::string starsAndNames;
  for (int i = 0; i < 12; i++) starsAndNames += "/**/a";
  struct Case {
    // Owning strings, since the rows are built by concatenation and a view would outlive its
    // temporary.
    std::string pattern;
    std::string path;
    bool match;
  } cases[] = {
      {stars + "/x", deep, false},
      {stars + "/x", deep + "/x", true},
      {starsAndNames + "/b", deep, false},
      {starsAndNames + "/b", deep + "/b", true},
      {starsAndNames, deep, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exporter::MatchPattern(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
  }
}

TEST(MayMatchBelow, PrunesOnlyWhereNothingDeeperCanMatch) {
  struct Case {
    std::string_view pattern;
    std::string_view folder;
    bool descend;
  } cases[] = {
      {"/", "/", false},
      {"/*", "/", true},
      {"/*", "/a", false},
      {"/a/*", "/", true},
      {"/a/*", "/a", true},
      {"/a/*", "/b", false},
      {"/a/*", "/a/b", false},
      {"/k/**", "/k", true},
      {"/k/**", "/k/p/c", true},
      {"/k/**", "/j", false},
      {"/**/x", "/a/b", true},
      {"/s/*.service", "/s/x.service", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exporter::MayMatchBelow(c.pattern, c.folder), c.descend) << c.pattern << " " << c.folder;
  }
}

// "/a/" must fail although its last segment is empty, while "/" alone passes. The NUL row gives
// its length, as a view made from the bare literal would end at "/a" and be accepted.
TEST(PatternError, RefusesWhatNoPathCanBe) {
  struct Case {
    std::string_view pattern;
    std::string_view error;
  } cases[] = {
      {"/", ""},
      {"/a/*/**", ""},
      {"/a*b", ""},
      {"", "does not start with /"},
      {"a/b", "does not start with /"},
      {"//a", "has an empty segment"},
      {"/a/", "has an empty segment"},
      {"/a//b", "has an empty segment"},
      {"/a/../b", "has a . or .. segment"},
      {"/.", "has a . or .. segment"},
      {"/a**", "has ** inside a segment"},
      {"/***", "has ** inside a segment"},
      {std::string_view("/a\0b", 4), "holds a NUL byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(exporter::PatternError(c.pattern), c.error) << c.pattern;
}

// The journald path matches both lists, and exclude wins. A default Selection selects nothing, not
// even "/"; RootOnly is what tells callers to read the root then.
TEST(Selection, IncludedAndNotExcluded) {
  exporter::Selection s{.include = {"/system.slice/*.service", "/"}, .exclude = {"/system.slice/systemd-*"}};
  EXPECT_TRUE(s.Selects("/"));
  EXPECT_TRUE(s.Selects("/system.slice/nginx.service"));
  EXPECT_FALSE(s.Selects("/system.slice/systemd-journald.service"));
  EXPECT_FALSE(s.Selects("/user.slice"));
  EXPECT_FALSE(exporter::Selection{}.Selects("/"));
  EXPECT_TRUE(exporter::Selection{}.RootOnly());
}

}  // namespace
