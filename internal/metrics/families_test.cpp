#include "internal/metrics/families.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace metrics {
namespace {

// What every row must hold for the exposition, the configuration and the
// service's own metrics to be sound: names that say their unit, one owner
// per family name, word and part, and a source on each layout.
TEST(FamilyTable, RowsAreComplete) {
  std::set<std::string_view> names, words, v1Parts, unifiedParts;
  for (const Group& group : Groups()) {
    SCOPED_TRACE(std::string(group.v1Part));
    EXPECT_FALSE(group.families.empty());
    EXPECT_FALSE(group.v1.empty());
    EXPECT_FALSE(group.unified.empty());
    EXPECT_TRUE(v1Parts.insert(group.v1Part).second);
    EXPECT_TRUE(unifiedParts.insert(group.unifiedPart).second);
    if (!group.word.empty()) {
      EXPECT_TRUE(words.insert(group.word).second) << group.word;
    }
    for (const FamilyInfo& family : group.families) {
      const std::string unit = "_" + std::string(family.unit);
      const bool total = family.name.ends_with(unit + "_total");
      EXPECT_TRUE(total || (family.type != prom::ValueType::Counter && family.name.ends_with(unit)))
          << family.name;
      EXPECT_TRUE(names.insert(family.name).second) << family.name;
      EXPECT_FALSE(family.help.empty()) << family.name;
      EXPECT_EQ(std::count(family.labels.begin(), family.labels.end(), "cgroup"), 1) << family.name;
    }
  }
  EXPECT_FALSE(v1Parts.contains("walk"));
  EXPECT_FALSE(unifiedParts.contains("walk"));
}

// The usage groups are always read, whatever the words; a word turns on its
// group alone, and an unknown one nothing.
TEST(FamilyTable, GroupsNamedByWords) {
  const auto groups = Groups();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::string word(groups[g].word);
    if (word.empty()) continue;
    std::vector<std::string> words = {"unknown", word};
    EXPECT_EQ(GroupsNamed(words), GroupSet{1} << g) << word;
  }
  EXPECT_EQ(GroupsNamed(std::vector<std::string>{}), 0u);
}

// Each layout begins with the CPU usage file, whose failure at the root
// means the layout is gone; a file that several rows read is shared.
TEST(FamilyTable, LayoutsStartWithTheCPUFileAndShareRepeatedFiles) {
  EXPECT_EQ(SourcesOf(Layout::V1)[0].source->file, "cpuacct.usage");
  EXPECT_EQ(SourcesOf(Layout::Unified)[0].source->file, "cpu.stat");
  for (Layout layout : {Layout::V1, Layout::Unified}) {
    const auto sources = SourcesOf(layout);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      for (std::size_t j = i + 1; j < sources.size(); ++j) {
        const Source& a = *sources[i].source;
        const Source& b = *sources[j].source;
        if (a.host != b.host || a.hierarchy != b.hierarchy || a.file != b.file) continue;
        EXPECT_GE(sources[i].slots.file, kFirstShared) << a.file;
        EXPECT_EQ(sources[i].slots.file, sources[j].slots.file) << a.file;
      }
    }
  }
}

}  // namespace
}  // namespace metrics
