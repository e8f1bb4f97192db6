/*
 * Checks the compiled tree in two ways: against the selection's own matching for every short path
 * over a small set of names, and against expected literal child names at chosen folders. Both
 * tests reach a folder through statesOf, which walks from the root one segment at a time as a real
 * walk would.
 */
#include "internal/metrics/pattern_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using metrics::PatternTree;

// No segments gives the root's states.
PatternTree::States statesOf(const PatternTree& tree, const std::vector<std::string>& segments) {
  PatternTree::States states;
  PatternTree::States next;
  tree.Start(states);
  for (const auto& segment : segments) {
    tree.Step(states, segment, next);
    // Step needs separate input and output vectors, so the two trade places after each segment.
    states.swap(next);
  }
  return states;
}

// The compiled tree against the patterns matched one by one, over every
// path of up to four segments drawn from a few names.
TEST(PatternTree, AgreesWithEachPatternMatchedAlone) {
  const exporter::Selection selections[] = {
      {.include = {"/"}, .exclude = {}},
      {.include = {"/*"}, .exclude = {"/a"}},
      {.include = {"/**"}, .exclude = {"/k/**", "/a/*b"}},
      {.include = {"/k/**", "/a/b", "/a/ab"}, .exclude = {"/k/pod1"}},
      {.include = {"/**/x.service", "/a*b*", "/*b/**"}, .exclude = {"/ab/**/a"}},
      {.include = {"/a/**/b/**/a", "/**/**/k"}, .exclude = {"/**/b/k"}},
      {.include = {"/*.service", "/x*", "/x.*", "/*/pod*"}, .exclude = {"/*/pod1"}},
      {.include = {"/a", "/a/b/k", "/b/a/*"}, .exclude = {"/a/b"}},
  };
  const std::string names[] = {"a", "b", "ab", "k", "pod1", "x.service"};
  for (const auto& selection : selections) {
    const PatternTree tree(selection);
    std::vector<std::vector<std::string>> paths = {{}};
    // The list grows while it is read, so shorter paths come first and each is extended by all six
    // names: 1 + 6 + 36 + 216 + 1296 = 1555 paths.
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (paths[i].size() < 4) {
        for (const auto& name : names) {
          paths.push_back(paths[i]);
          paths.back().push_back(name);
        }
      }
      std::string path;
      for (const auto& segment : paths[i]) path += "/" + segment;
      // The root has no segments to join, but the matchers know it as "/".
      if (path.empty()) path = "/";
      bool below = false;
      // One include pattern that could match deeper is enough; excludes play no part, as in the
      // tree's MayMatchBelow.
      for (const auto& pattern : selection.include) below = below || exporter::MayMatchBelow(pattern, path);
      const PatternTree::States states = statesOf(tree, paths[i]);
      ASSERT_EQ(tree.Selects(states), selection.Selects(path)) << selection.include[0] << " " << path;
      ASSERT_EQ(tree.MayMatchBelow(states), below) << selection.include[0] << " " << path;
    }
  }
}

TEST(PatternTree, LiteralChildrenOnlyWhereEveryPatternNamesOne) {
  struct Case {
    std::vector<std::string> include;
    std::vector<std::string> at;
    bool literal;
    std::vector<std::string_view> names;
  } cases[] = {
      {{"/a/c", "/a/b", "/a/b/d"}, {"a"}, true, {"b", "c"}},
      {{"/a/c", "/a/*"}, {"a"}, false, {}},
      {{"/a/**"}, {"a"}, false, {}},
      {{"/a/b"}, {"a", "b"}, true, {}},
      {{"/s/x", "/*/y"}, {"s"}, true, {"x", "y"}},
  };
  for (const auto& c : cases) {
    const PatternTree tree(exporter::Selection{.include = c.include, .exclude = {}});
    std::vector<std::string_view> names;
    EXPECT_EQ(tree.LiteralChildren(statesOf(tree, c.at), names), c.literal) << c.include[0];
    // On false the contents of names are unspecified, so they are compared only on true.
    if (c.literal) {
      EXPECT_EQ(names, c.names) << c.include[0];
    }
  }
}

}  // namespace
