#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/exporter/registry.h"
#include "internal/exporter/selection.h"
#include "internal/metrics/exporter_metrics.h"
#include "internal/metrics/families.h"
#include "internal/metrics/parsers.h"
#include "internal/metrics/pattern_tree.h"
#include "internal/metrics/scrape_report.h"
#include "internal/metrics/sources.h"
#include "platform/errors/error.h"

namespace metrics {

inline constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

class CgroupPaths;

// Takes a line for the log at warn level: the limit's, and a child's
// failures that are told once.
using Warn = std::function<void(const std::string&)>;

// What a collector reads, given once at set-up, before the first scrape.
struct CgroupSettings {
  // The cgroup mount point.
  std::string root = std::string(kCgroupRoot);
  // The cgroups exported; without include patterns, the root alone.
  exporter::Selection selection;
  // The extra_metrics groups that are on (GroupsNamed); the usage groups
  // are always read.
  GroupSet groups = 0;
  // Whether each scrape also emits the service's own figures of itself.
  bool scrapeFamilies = false;
  // Where the host-wide files of the root are read: the OOM kill count,
  // and pressure on v1.
  std::string procRoot = "/proc";
  Warn warn = nullptr;
};

// Reads the families of the table's groups afresh on every scrape: the
// root cgroup's, or those of the cgroups a Selection names. The layout
// is detected at the first scrape and again after any scrape whose root CPU
// file could not be read (or that did not read the root): both layouts
// always have that file, so it goes missing with a remount or a root that
// is not there yet, and a scrape on a healthy host spends no system call
// on detection. Scrapes run side by side; only the remembered layout
// changes.
class CgroupCollector : public exporter::Metric {
 public:
  // Every group's families are built here, once; SetUp says which are read.
  explicit CgroupCollector(std::string root);
  ~CgroupCollector() override;

  // Set-up only: no scrape may run meanwhile. A group's file that is
  // missing is passed over silently; its other failures are told once per
  // file, at the root too.
  void SetUp(CgroupSettings settings);

  void Collect(const prom::MetricSink& sink) override;
  // One scrape, whose cost and failures by part go into report when it is
  // not null.
  void Collect(const prom::MetricSink& sink, ScrapeReport* report);

  // The most files one selected cgroup reads a scrape, on either layout,
  // with the groups that are on.
  std::size_t FilesPerCgroup() const;

  // A v1 folder wins, so hybrid hosts keep the v1 figures; a root that holds
  // neither layout is read as v1, whose failures name the v1 files.
  Layout DetectLayout() const;

  // The two halves of a scrape with a selection, apart so that a test can
  // change the tree between them: the selected paths, sorted and cut to the
  // limit, then their samples.
  void FindSelected(Layout layout, CgroupPaths& paths, ScrapeReport* report = nullptr);
  // False when the root was not read, or its CPU file could not be.
  bool CollectPaths(const prom::MetricSink& sink, Layout layout, const CgroupPaths& paths,
                    ScrapeReport* report = nullptr);

 private:
  bool enabled(const LayoutSource& source) const { return (groupsOn_ >> source.group & 1) != 0; }
  // Reads and emits one cgroup's sources, into report when it is not null.
  // The root's usage files' failures go to standard output each time;
  // any other's are told once per file, a cgroup or file that is gone not
  // at all. False when it is the root and its CPU file could not be read.
  // Its files are opened relative to folders where they are open.
  // Its samples carry label, when not empty, in place of cgroup.
  bool collectCgroup(const prom::MetricSink& sink, Layout layout, std::string_view cgroup, ScrapeReport* report,
                     const HierarchyFolders* folders = nullptr, std::string_view label = {}) const;
  // Warns once of the usage controllers that a unified root lacks (bound
  // to v1 on a hybrid host); their files missing at the root are then no
  // failure.
  void noteRootControllers();
  bool lackedAtRoot(Layout layout, const Source& source, int errnum) const;
  void reportChildFailure(const Source& source, const std::string& path, const errors::Error& err) const;

  // Every group's families, group after group; firstFamily_ indexes them.
  std::vector<Family> families_;
  std::vector<std::size_t> firstFamily_;
  std::string root_;
  // cpuacct, memory, blkio, and cpu, walked only when a group that is on
  // reads it.
  std::string v1Folders[4];
  bool walkCPU_ = false;
  // One bit per group read: the usage groups and those turned on.
  GroupSet groupsOn_ = 0;
  std::unique_ptr<ScrapeFamilies> scrapeFamilies_;
  std::string procRoot_ = "/proc";
  std::string controllersPath;
  exporter::Selection selection_;
  PatternTree patterns_;  // selection_'s, compiled
  // The usage controllers the unified root lacked at set-up.
  std::vector<std::string> rootLacks_;
  Warn warn_ = [](const std::string&) {};
  // 0 until detected, else 1 + the Layout.
  std::atomic<int> knownLayout{0};
  // How many selected cgroups the last scrape left out by the limit.
  std::atomic<std::size_t> leftOut_{0};
};

// root is the cgroup mount point (kCgroupRoot unless configured otherwise).
std::shared_ptr<CgroupCollector> NewCgroupCollector(std::string_view root = kCgroupRoot);

// Why a configured root may read nothing, as a warning: it is relative, or
// it is no folder at this moment. Scrapes still go on and report the files
// they cannot read.
errors::Error CheckCgroupRoot(const std::string& root);

// The first line of the file as an unsigned decimal number. An empty file
// gives 0; a first line that cannot be read (read error, longer than the
// line limit) is an error, never a silent 0.
errors::Result<std::uint64_t> readUintFromFile(const std::string& path);

}  // namespace metrics
