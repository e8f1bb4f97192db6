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
#include "internal/metrics/extra_groups.h"
#include "internal/metrics/scrape_report.h"
#include "internal/metrics/pattern_tree.h"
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
  // Set-up only, after SetRoot: warns once of the usage controllers that a
  // unified root lacks (bound to v1 on a hybrid host); their files missing
  // at the root are then no failure.
  void NoteRootControllers(const Warn& warn);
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
  // Its files are opened relative to folders where they are open. Its
  // samples carry label, when not empty, in place of cgroup.
  bool collectCgroup(const prom::MetricSink& sink, Layout layout, std::string_view cgroup, ScrapeReport* report,
                     const HierarchyFolders* folders = nullptr, std::string_view label = {}) const;
  Failure collectSource(const prom::MetricSink& sink, const Source& source, TextSlots slots, const Where& where,
                        FileText* texts) const;
  void reportChildFailure(const Source& source, const std::string& path, const errors::Error& err) const;
  bool lackedAtRoot(Layout layout, const Source& source, int errnum) const;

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
  // The usage controllers the unified root lacked at start.
  std::vector<std::string> rootLacks_;
  Selection selection_;
  PatternTree patterns_;  // selection_'s, compiled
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
// The service's own collector's NoteRootControllers. Set-up only.
void NoteRootControllers(CgroupCollector::Warn warn);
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

// Pure parsing, kept apart from the reading.
errors::Result<std::uint64_t> parseUint(std::string_view text);

struct BlkIOLine {
  std::string_view device;
  std::string_view operation;
  std::uint64_t bytes;
};
// A per-device line "major:minor Operation bytes"; nullopt for any other
// line (the grand-total line, a count that does not parse, extra fields).
std::optional<BlkIOLine> parseBlkIOLine(std::string_view line);
// Bytes past its text that takeBlkIOLines may read.
inline constexpr std::size_t kBlkIOLinesSlack = 64;
// What parseBlkIOLine takes from each line of the text from p to end (lines
// end at line feeds), into out until it is full; p moves past the lines
// looked at. kBlkIOLinesSlack bytes after end must be readable: the lines
// are read 32 bytes at a time.
std::size_t takeBlkIOLines(const char*& p, const char* end, std::span<BlkIOLine> out);

// cpu.stat of the unified layout: usage_usec, in microseconds. The error
// is the reason alone ("no usage_usec"); the caller names the file.
errors::Result<std::uint64_t> parseCPUStat(std::string_view text);

struct MemoryStat {
  std::uint64_t anon;
  std::uint64_t file;
};
// memory.stat of the unified layout: the anon and file keys, both needed.
errors::Result<MemoryStat> parseMemoryStat(std::string_view text);

// One line of io.stat: "major:minor key=value ...". A key the line lacks,
// or whose value is not a 64-bit count, is left empty.
struct IOStatLine {
  std::string_view device;
  std::optional<std::uint64_t> rbytes;
  std::optional<std::uint64_t> wbytes;
  std::optional<std::uint64_t> dbytes;
};
// nullopt unless the line is a device number followed by key=value words.
std::optional<IOStatLine> parseIOStatLine(std::string_view line);

// cpu.stat's throttling keys: nr_periods, nr_throttled and the throttled
// time under timeKey (throttled_usec on the unified layout, throttled_time
// in nanoseconds on v1), as read. nullopt without nr_periods: a cgroup
// without a CPU limit's controller (the unified root, one whose parent
// does not hand it the cpu controller) has none of them.
struct CPUThrottling {
  std::uint64_t periods;
  std::uint64_t throttledPeriods;
  std::uint64_t throttledTime;
};
errors::Result<std::optional<CPUThrottling>> parseCPUThrottling(std::string_view text, std::string_view timeKey);

// The value of the first "key value" line for key (memory.oom_control's
// oom_kill, /proc/vmstat's oom_kill): absent or unparsable is the error.
errors::Result<std::uint64_t> parseKeyedCount(std::string_view text, std::string_view key);

// memory.events of the unified layout: the oom and oom_kill keys.
struct MemoryEvents {
  std::uint64_t oom;
  std::uint64_t oomKill;
};
errors::Result<MemoryEvents> parseMemoryEvents(std::string_view text);

// A memory limit in bytes, from memory.max or memory.limit_in_bytes;
// nullopt for none: "max", "-1", or v1's page-counter maximum (the
// largest signed 64-bit count rounded down to a page).
errors::Result<std::optional<std::uint64_t>> parseMemoryLimit(std::string_view text, std::uint64_t pageSize);

// cpu.max, "quota period" in microseconds, as cores (quota / period);
// nullopt for a quota of "max".
errors::Result<std::optional<double>> parseCPUMax(std::string_view text);
// v1's cpu.cfs_quota_us: microseconds per period, nullopt for -1 (none).
errors::Result<std::optional<std::uint64_t>> parseCFSQuota(std::string_view text);

// memory.stat of the unified layout: anon + file (the usage family's
// figure) minus inactive_file, at least 0.
errors::Result<std::uint64_t> parseUnifiedWorkingSet(std::string_view text);

// A pressure file (cpu.pressure, /proc/pressure/io): the total= of its
// "some" line and of its "full" line, in microseconds. A kernel without
// the full line for cpu leaves it empty.
struct Pressure {
  std::uint64_t some;
  std::optional<std::uint64_t> full;
};
errors::Result<Pressure> parsePressure(std::string_view text);

// Longest line content a reader accepts before its line feed.
inline constexpr std::size_t kMaxLineLength = 65535;
// Largest unified-layout stat file read whole; io.stat of a thousand
// devices with every io controller's keys is about a quarter of this.
inline constexpr std::size_t kMaxStatFileSize = 1 << 20;

}  // namespace metrics
