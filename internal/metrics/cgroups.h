#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/exporter/registry.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/parsers.h"
#include "internal/metrics/extra_groups.h"
#include "internal/metrics/scrape_report.h"
#include "internal/metrics/selection.h"
#include "platform/errors/error.h"

namespace metrics {

inline constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

// How the controllers are mounted under the root.
enum class Layout {
  // cpuacct/, memory/ or blkio/ under the root, a unified/ beside them or not.
  V1,
  // None of those folders, and the root holds cgroup.controllers.
  Unified,
};

struct Source;
struct Where;
class HierarchyFolders;
struct TextSlots;
struct FileText;
struct Failure;
class CgroupFile;
class CgroupPaths;

// Reads CPU time, memory in use and block I/O bytes afresh on every scrape:
// the root cgroup's, or those of the cgroups a Selection names. The layout
// is detected at the first scrape and again after any scrape whose root CPU
// file could not be read (or that did not read the root): both layouts
// always have that file, so it goes missing with a remount or a root that
// is not there yet, and a scrape on a healthy host spends no system call
// on detection. Scrapes run side by side; only the remembered layout
// changes.
class CgroupCollector : public exporter::Metric {
 public:
  CgroupCollector(std::string root, std::shared_ptr<baseMetrics> cpuUsage, std::shared_ptr<baseMetrics> memoryUsage,
                  std::shared_ptr<baseMetrics> blkioStats);
  ~CgroupCollector() override;

  void Collect(const prom::MetricSink& sink) override;

  // Takes a line for the log at warn level: the limit's, and a child's
  // failures that are told once.
  using Warn = std::function<void(const std::string&)>;

  // Set-up only: no scrape may run while the root or the selection changes.
  void SetRoot(const std::string& root);
  void SetSelection(Selection selection, Warn warn);
  // The families the groups add, for the root and every selected child.
  // A group's file that is missing is passed over silently; its other
  // failures are told once per file, at the root too.
  void SetExtraGroups(ExtraGroups groups, Warn warn);
  // Where the host-wide files of the root are read (/proc unless a test
  // says otherwise): the OOM kill count, and pressure on v1.
  void SetProcRoot(std::string procRoot) { procRoot_ = std::move(procRoot); }
  // Whether each scrape fills the scraping thread's ScrapeReport; off, a
  // scrape reads no clock for it.
  void SetScrapeReport(bool on) { reportOn_ = on; }
  // A v1 folder wins, so hybrid hosts keep the v1 figures; a root that holds
  // neither layout is read as v1, whose failures name the v1 files.
  Layout DetectLayout() const;

  // The two halves of a scrape with a selection, apart so that a test can
  // change the tree between them: the selected paths, sorted and cut to the
  // limit, then their samples.
  void FindSelected(Layout layout, CgroupPaths& paths);
  // False when the root was not read, or its CPU file could not be.
  bool CollectPaths(const prom::MetricSink& sink, Layout layout, const CgroupPaths& paths);

 private:
  bool enabled(const Source& source) const;
  // Clears the report and marks the parts this scrape has.
  void startReport(ScrapeReport& report, Layout layout) const;
  // Reads and emits one cgroup's sources, into report when it is not null.
  // The root's usage files' failures go to standard output each time;
  // any other's are told once per file, a cgroup or file that is gone not
  // at all. False when it is the root and its CPU file could not be read.
  // Its files are opened relative to folders where they are open.
  bool collectCgroup(const prom::MetricSink& sink, Layout layout, std::string_view cgroup, ScrapeReport* report,
                     const HierarchyFolders* folders = nullptr) const;
  Failure collectSource(const prom::MetricSink& sink, const Source& source, TextSlots slots, const Where& where,
                        FileText* texts) const;
  void reportChildFailure(const Source& source, const std::string& path, const errors::Error& err) const;

  // Scrapes of a selection read it a few at a time, each through a set of
  // kept files of its own: more at once would share the same cores and only
  // multiply the memory that a thousand cgroups' samples and files take.
  class Readers;
  std::unique_ptr<Readers> readers_;
  std::shared_ptr<baseMetrics> cpuUsage;
  std::shared_ptr<baseMetrics> memoryUsage;
  std::shared_ptr<baseMetrics> blkioStats;
  std::string root_;
  // cpuacct, memory, blkio, and cpu, walked only when a group reads it.
  std::string v1Folders[4];
  ExtraGroups extraGroups_ = 0;
  bool reportOn_ = false;
  std::string procRoot_ = "/proc";
  std::shared_ptr<baseMetrics> extraFamilies_[12];
  std::string controllersPath;
  Selection selection_;
  Warn warn_ = [](const std::string&) {};
  // 0 until detected, else 1 + the Layout.
  std::atomic<int> knownLayout{0};
  // How many selected cgroups the last scrape left out by the limit.
  std::atomic<std::size_t> leftOut_{0};
};

// root is the cgroup mount point (kCgroupRoot unless configured otherwise).
std::shared_ptr<CgroupCollector> NewCgroupCollector(std::string_view root = kCgroupRoot);

// Points the service's own collector at the configured root; empty keeps
// kCgroupRoot. Set-up only, before the server runs. Returns
// CheckCgroupRoot's warning for a configured root.
errors::Error UseCgroupRoot(const std::string& root);
// Points the service's own collector at the cgroups selection names; a
// selection without include patterns keeps the root alone. Set-up only.
void UseCgroupSelection(Selection selection, CgroupCollector::Warn warn);
// Turns on the families of the named groups; unknown names are left out.
// Set-up only.
void UseExtraMetrics(const std::vector<std::string>& names, CgroupCollector::Warn warn);
// Turns on the service's own collector's ScrapeReport. Set-up only.
void UseScrapeReport(bool on);

// Why a configured root may read nothing, as a warning: it is relative, or
// it is no folder at this moment. Scrapes still go on and report the files
// they cannot read.
errors::Error CheckCgroupRoot(const std::string& root);

// The first line of the file as an unsigned decimal number. An empty file
// gives 0; a first line that cannot be read (read error, longer than the
// line limit) is an error, never a silent 0.
errors::Result<std::uint64_t> readUintFromFile(const std::string& path);


}  // namespace metrics
