#pragma once

// How one row of the family table reads its file in one cgroup: where the
// file is, how its text is read and shared between rows, and what the row's
// parser emits its samples into. The rows themselves are in families.h.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/cgroup_file.h"
#include "internal/metrics/metrics.h"
#include "platform/errors/error.h"
#include "platform/prom/prom.h"

namespace metrics {

// How the controllers are mounted under the root.
enum class Layout {
  // cpuacct/, memory/ or blkio/ under the root, a unified/ beside them or not.
  V1,
  // None of those folders, and the root holds cgroup.controllers.
  Unified,
};

// The folders of the hierarchies that a scrape of a selection reads, open
// while it lasts: each cgroup's files are opened relative to them, so the
// kernel walks only the part of the path below the hierarchy.
class HierarchyFolders {
 public:
  // The unified layout's root, then v1's hierarchies under it.
  static constexpr std::string_view kNames[] = {"", "/cpuacct", "/memory", "/blkio", "/cpu"};

  HierarchyFolders(std::string_view root, Layout layout);
  ~HierarchyFolders();
  HierarchyFolders(const HierarchyFolders&) = delete;
  HierarchyFolders& operator=(const HierarchyFolders&) = delete;

  // The open folder of hierarchy; -1 when it could not be opened, and the
  // file is then opened by its whole path.
  int Of(std::string_view hierarchy) const {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (kNames[i] == hierarchy) return fds_[i];
    }
    return -1;
  }

 private:
  int fds_[std::size(kNames)];
};

// The cgroup whose files a scrape reads, and where they are.
struct Where {
  std::string_view root;
  std::string_view procRoot;
  std::string_view cgroup;
  const HierarchyFolders* folders = nullptr;
  std::string_view label;  // the cgroup label's value
};

// Where a label's value comes from, for each label of a family.
enum class LabelFrom : std::uint8_t {
  Cgroup,      // the cgroup's path
  Controller,  // the source's controller word ("controller", "resource")
  Parser,      // given by the parser with the value, in order (device, ...)
};

// A family as a scrape emits it: the metric, and where each label comes from.
struct Family {
  std::shared_ptr<baseMetrics> metric;
  std::vector<LabelFrom> labels;
};

struct Source;

// What one source emits its samples into: its group's families, and the
// labels that are the same for all its samples.
struct Emit {
  const prom::MetricSink& sink;
  // The families of the source's group, in the group's order.
  const Family* families;
  std::string_view controller;
  const Where& where;
  const Source& source;
  // The second file's text, for a source that reads two.
  std::string_view alsoText = {};

  // A sample of the group's family f; parserLabels are the values of its
  // labels that the parser gives, in order.
  void operator()(std::size_t f, double value, std::initializer_list<std::string_view> parserLabels = {}) const;
  // The files' paths, for an error's message.
  const std::string& Path() const;
  const std::string& AlsoPath() const;
};

// How a source takes its file: as its whole text, which the sources of a
// cgroup that name the same file share, or from the opened file as it
// comes (v1's blkio file, which one read into memory need not hold).
struct Collect {
  using Parse = errors::Error (*)(std::string_view text, const Emit& emit);
  using Stream = errors::Error (*)(CgroupFile& file, const Emit& emit);
  constexpr Collect(Parse parse) : parse(parse) {}     // NOLINT: a table row names the function alone
  constexpr Collect(Stream stream) : stream(stream) {}  // NOLINT
  Parse parse = nullptr;
  Stream stream = nullptr;
};

// One file that a group's families are read from, on one layout: what
// differs between the layouts is a row of a table, the reading around it
// is one pipeline.
struct Source {
  // The controller's hierarchy under the root on v1; empty on the unified layout.
  std::string_view hierarchy;
  std::string_view file;
  // The value of a family's controller (or resource) label.
  std::string_view controller;
  // What the log line starts with when the file fails.
  std::string_view failure;
  // Emits the file's samples; the error names the file.
  Collect collect;
  // Which of the exported cgroups have the file.
  enum Scope { kEvery, kRootOnly, kChildrenOnly };
  Scope scope = kEvery;
  // A host-wide file, under /proc rather than the cgroup root.
  bool host = false;
  // A second file of the same cgroup that collect reads too, or empty.
  std::string_view alsoFile = {};
};

// Which buffer each file of a source is read into. The first two are
// scratch, reused by the next source; a file that several rows of a table
// name (unified: cpu.stat, memory.stat; v1: memory.usage_in_bytes) gets
// one of its own, read by the first of them in a cgroup and parsed by each.
struct TextSlots {
  std::uint8_t file;
  std::uint8_t also;
};
inline constexpr std::uint8_t kScratch = 0;
inline constexpr std::uint8_t kAlsoScratch = 1;
inline constexpr std::uint8_t kFirstShared = 2;
inline constexpr std::size_t kMaxTextSlots = 6;

// One file's text in the cgroup being read, or why it could not be read.
struct FileText {
  std::vector<char> buffer;
  std::string_view text;
  errors::Error err;
  // The errno value of the failed open or read, or 0.
  int errnum = 0;
  // Whether a shared file was read in this cgroup already.
  bool read = false;
};

// What went wrong with a source in one cgroup: the error, the errno value
// of a failed open or read (0 for text that did not parse), and whether it
// was the second file.
struct Failure {
  errors::Error err;
  int errnum = 0;
  bool also = false;
};

// A source's file path (its second file's when also) in one cgroup, built
// in a buffer of the thread that each next path reuses.
const std::string& pathOf(const Where& where, const Source& source, bool also);

// Reads the source's file (or its second file) into slot, unless slot is
// shared and was read in this cgroup already.
FileText& readText(FileText& slot, std::uint8_t index, const Where& where, const Source& source, bool also);

// Reads the source's files and hands them to its parser.
Failure collectSource(const Emit& emit, TextSlots slots, FileText* texts);

// The whole file, in buffer: kept by the caller for its next file, so that
// no scrape allocates once the buffers have grown to the files' size.
errors::Result<std::string_view> readWhole(CgroupFile& file, std::vector<char>& buffer);

}  // namespace metrics
