/*
 * Turns the files of a cgroup mount into metric samples, one pass per scrape. The constructor
 * builds the families of every group, and SetUp fixes the root, the selection and the groups read,
 * which scrapes then leave unchanged. Collect picks the layout, then reads the root alone or has
 * FindSelected list the paths and CollectPaths go through them. Both ways end in collectCgroup,
 * which goes down the layout's source table and sorts failures into reported and normal ones.
 * Whether the root's CPU file was read travels back as a bool and decides if the next scrape
 * detects the layout again.
 */
#include "internal/metrics/cgroups.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/metrics/cgroup_file.h"
#include "internal/metrics/cgroup_labels.h"
#include "internal/metrics/cgroup_tree.h"
#include "internal/metrics/root_controllers.h"
#include "platform/text/text.h"

namespace metrics {
namespace {

// stat follows symbolic links, so a v1 folder that is a link to a joint one, as cpuacct often is,
// counts as a folder.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Monotonic, so a change of the wall clock cannot make the difference of two readings negative.
std::uint64_t nowNanoseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The errors that mean a child cgroup (or its controller's folder, or the
// file of a controller it does not have) is not there: normal, as cgroups
// come and go between the listing and the reading.
bool gone(int errnum) { return errnum == ENOENT || errnum == ENOTDIR || errnum == ENODEV; }

// A child's other failures are told once per file, so that a file that
// keeps failing does not write a line per scrape. The files told about are
// remembered up to a bound; past it, further ones are not told. True the
// first time.
bool firstFailureOf(const std::string& path) {
  constexpr std::size_t kMaxReported = 4096;
  static std::mutex mu;
  static auto* reported = new std::unordered_set<std::string>();  // never destroyed: scrapes outlive exit
  std::lock_guard lock(mu);
  return reported->size() < kMaxReported && reported->insert(path).second;
}

}  // namespace

namespace {

LabelFrom labelFrom(std::string_view name) {
  if (name == "cgroup") return LabelFrom::Cgroup;
  if (name == "controller" || name == "resource") return LabelFrom::Controller;
  return LabelFrom::Parser;
}

// labels gets one entry per label name, in the same order, so a position means the same label in
// both.
Family familyOf(const FamilyInfo& info) {
  std::vector<std::string> names(info.labels.begin(), info.labels.end());
  Family family;
  for (std::string_view name : info.labels) family.labels.push_back(labelFrom(name));
  family.metric = NewMetrics(prom::NewDesc(std::string(info.name), std::string(info.help), names), names, info.type);
  return family;
}

}  // namespace

CgroupCollector::CgroupCollector(std::string root) {
  for (const Group& group : Groups()) {
    // Records where the group's families begin: groups of 3 and 2 families would give 0 and 3.
    // collectCgroup adds this offset to find a row's families.
    firstFamily_.push_back(families_.size());
    for (const FamilyInfo& info : group.families) families_.push_back(familyOf(info));
  }
  CgroupSettings settings;
  settings.root = std::move(root);
  SetUp(std::move(settings));
}

CgroupCollector::~CgroupCollector() = default;

// The order matters: patterns_ is compiled from selection_ once that is moved in, enabled() needs
// the final groupsOn_, and noteRootControllers comes last because it uses the folder paths and
// warn_.
void CgroupCollector::SetUp(CgroupSettings settings) {
  // Forgets the layout found under an earlier root, so the next scrape detects it anew.
  knownLayout.store(0, std::memory_order_relaxed);
  root_ = std::move(settings.root);
  v1Folders[0] = root_ + "/cpuacct";
  v1Folders[1] = root_ + "/memory";
  v1Folders[2] = root_ + "/blkio";
  v1Folders[3] = root_ + "/cpu";
  controllersPath = root_ + "/cgroup.controllers";
  selection_ = std::move(settings.selection);
  patterns_ = PatternTree(selection_);
  groupsOn_ = settings.groups;
  const auto groups = Groups();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // A group without a word is a usage group; its bit is set whatever the settings say.
    if (groups[g].word.empty()) groupsOn_ |= GroupSet{1} << g;
  }
  // The cpu hierarchy is walked only for the groups that read it, so that
  // without them a cgroup of its own alone is never selected.
  walkCPU_ = false;
  for (const LayoutSource& source : SourcesOf(Layout::V1)) {
    walkCPU_ = walkCPU_ || (enabled(source) && source.source->hierarchy == "/cpu");
  }
  scrapeFamilies_ = settings.scrapeFamilies ? std::make_unique<ScrapeFamilies>() : nullptr;
  procRoot_ = std::move(settings.procRoot);
  // An empty std::function throws when called, so a do-nothing one takes its place and callers
  // need no check.
  warn_ = settings.warn ? std::move(settings.warn) : [](const std::string&) {};
  noteRootControllers();
}

void CgroupCollector::noteRootControllers() {
  // Taken once at set-up and not refreshed by scrapes. On v1 the list is empty, so lackedAtRoot
  // then excuses nothing.
  rootLacks_ = DetectLayout() == Layout::Unified ? UsageControllersLackingAt(root_) : std::vector<std::string>();
  if (rootLacks_.empty()) return;
  const std::string lacking = fmt::format("{}", fmt::join(rootLacks_, ", "));
  warn_(fmt::format("cgroups: the cgroup root {} has no {} controller (see its cgroup.controllers): its {} usage "
                    "is not exported",
                    root_, lacking, lacking));
}

// Excuses only a file that does not exist. Another error on a lacking controller's file, such as
// EACCES, still counts as a failure of the root.
bool CgroupCollector::lackedAtRoot(Layout layout, const Source& source, int errnum) const {
  return layout == Layout::Unified && errnum == ENOENT &&
         std::find(rootLacks_.begin(), rootLacks_.end(), source.controller) != rootLacks_.end();
}

void CgroupCollector::reportChildFailure(const Source& source, const std::string& path,
                                         const errors::Error& err) const {
  if (firstFailureOf(path)) warn_(fmt::format("{}{} (reported once for this file)", source.failure, err));
}

// Counts the enabled rows that apply to child cgroups and takes the larger layout, since the
// layout may change between scrapes: 3 such rows on one and 5 on the other give 5.
std::size_t CgroupCollector::FilesPerCgroup() const {
  std::size_t most = 0;
  for (Layout layout : {Layout::V1, Layout::Unified}) {
    std::size_t files = 0;
    for (const LayoutSource& row : SourcesOf(layout)) {
      if (enabled(row) && row.source->scope != Source::kRootOnly) ++files;
    }
    most = std::max(most, files);
  }
  return most;
}

Layout CgroupCollector::DetectLayout() const {
  // Only the first three folders decide; a cpu folder alone does not make the layout v1.
  for (const auto& folder : std::span(v1Folders, 3)) {
    if (isDirectory(folder)) return Layout::V1;
  }
  return ::access(controllersPath.c_str(), F_OK) == 0 ? Layout::Unified : Layout::V1;
}

void CgroupCollector::Collect(const prom::MetricSink& sink) {
  if (scrapeFamilies_ == nullptr) return Collect(sink, nullptr);
  ScrapeReport report;
  Collect(sink, &report);
  scrapeFamilies_->Collect(sink, report);
}

void CgroupCollector::Collect(const prom::MetricSink& sink, ScrapeReport* report) {
  CgroupFile::StartScrape();
  int known = knownLayout.load(std::memory_order_relaxed);
  // The stored value is the layout plus one, which leaves 0 free to mean unknown.
  Layout layout = known != 0 ? static_cast<Layout>(known - 1) : DetectLayout();
  if (report != nullptr) {
    report->unified = layout == Layout::Unified;
    for (const LayoutSource& source : SourcesOf(layout)) {
      if (enabled(source)) report->ran[source.group] = true;
    }
  }
  bool cpuRead;
  if (selection_.RootOnly()) {
    cpuRead = collectCgroup(sink, layout, "/", report);
  } else {
    // Kept per thread, so scrapes running side by side do not share a list and its memory is used
    // again.
    thread_local CgroupPaths paths;
    const std::uint64_t start = report != nullptr ? nowNanoseconds() : 0;
    FindSelected(layout, paths, report);
    if (report != nullptr) {
      report->ran[kWalkPart] = true;
      report->nanoseconds[kWalkPart] = nowNanoseconds() - start;
    }
    cpuRead = CollectPaths(sink, layout, paths, report);
  }
  // A failed or skipped root stores 0, which sends the next scrape through DetectLayout. Relaxed
  // order is enough, as no other data is published through this value.
  knownLayout.store(cpuRead ? static_cast<int>(layout) + 1 : 0, std::memory_order_relaxed);
}

void CgroupCollector::FindSelected(Layout layout, CgroupPaths& paths, ScrapeReport* report) {
  paths.Clear();
  if (layout == Layout::Unified) {
    FindCgroups(std::span(&root_, 1), patterns_, paths);
  } else {
    FindCgroups(std::span(v1Folders, walkCPU_ ? 4 : 3), patterns_, paths);
  }
  // Must come before the count and the cut: the v1 folders can each add the same path, and
  // duplicates would use up the limit.
  paths.SortUnique();
  const auto limit = static_cast<std::size_t>(selection_.limit);
  std::size_t found = paths.Size();
  // Compared first because the subtraction is unsigned and would wrap when found is below the
  // limit. With 130 found and a limit of 100, 30 are left out.
  std::size_t left = found > limit ? found - limit : 0;
  paths.Truncate(limit);
  if (report != nullptr) {
    report->selection = true;
    report->selected = found;
    report->dropped = left;
  }
  // Warns when the number left out changes, not on every scrape. The exchange lets just one of
  // several scrapes that find the same new number at once write the line. Falling back to 0 is
  // silent but remembered, so a later overflow warns again.
  if (leftOut_.exchange(left, std::memory_order_relaxed) != left && left > 0) {
    warn_(fmt::format(
        "cgroups: {} of {} selected cgroups left out by the limit of {} (the first {} in path order are "
        "exported); raise cgroups.limit in the configuration file to export them",
        left, found, limit, limit));
  }
}

bool CgroupCollector::CollectPaths(const prom::MetricSink& sink, Layout layout, const CgroupPaths& paths,
                                   ScrapeReport* report) {
  // Made once for the whole list and handed to each cgroup's reads, rather than once per cgroup.
  const HierarchyFolders folders(root_, layout);
  bool rootRead = false;
  thread_local CgroupLabels labels;
  // Runs on the list already cut to the limit, so a path left out cannot force a suffix on an
  // exported one.
  labels.Assign(paths);
  for (std::size_t i = 0; i < paths.Size(); ++i) {
    std::string_view cgroup = paths[i];
    bool cpuRead = collectCgroup(sink, layout, cgroup, report, &folders, labels.Of(i, cgroup));
    // Only the root's result counts. A selection without "/" leaves this false, and the layout is
    // then detected at the next scrape too.
    if (cgroup == "/") rootRead = cpuRead;
  }
  return rootRead;
}

bool CgroupCollector::collectCgroup(const prom::MetricSink& sink, Layout layout, std::string_view cgroup,
                                    ScrapeReport* report, const HierarchyFolders* folders,
                                    std::string_view label) const {
  const bool root = cgroup == "/";
  const std::span<const LayoutSource> sources = SourcesOf(layout);
  thread_local FileText texts[kMaxTextSlots];
  // The texts outlive this call, so the flags of the shared slots are cleared for each cgroup; one
  // left set would carry over from the cgroup before.
  for (std::size_t i = kFirstShared; i < kMaxTextSlots; ++i) texts[i].read = false;
  const Where where{root_, procRoot_, cgroup, folders, label.empty() ? cgroup : label};
  std::uint64_t mark = report != nullptr ? nowNanoseconds() : 0;
  bool cpuRead = true;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const LayoutSource& row = sources[i];
    const Source& source = *row.source;
    // The root skips the rows meant for children only, and a child skips those meant for the root
    // only.
    if (!enabled(row) || source.scope == (root ? Source::kChildrenOnly : Source::kRootOnly)) continue;
    const Emit emit{sink, &families_[firstFamily_[row.group]], source.controller, where, source};
    Failure failure = collectSource(emit, row.slots, texts);
    const bool usage = Groups()[row.group].word.empty();
    bool failed = false;
    if (failure.err && root && usage && !lackedAtRoot(layout, source, failure.errnum)) {
      // The root's usage files are told on standard output, every time.
      text::PrintStdout(std::string(source.failure) + failure.err.message() + "\n");
      // The first row of either layout is the CPU file. For a child this branch is not reached, so
      // its result is true whatever fails.
      if (i == 0) cpuRead = false;
      failed = true;
    } else if (failure.err) {
      // A kernel booted without pressure stall information answers its
      // cgroup pressure files so: as normal as a missing file.
      const bool absent = gone(failure.errnum) || (!usage && failure.errnum == EOPNOTSUPP);
      // A controller the root lacks also ends up here, with ENOENT, and so passes as absent.
      if (!absent) reportChildFailure(source, pathOf(where, source, failure.also), failure.err);
      failed = !absent;
    }
    if (report != nullptr) {
      const std::uint64_t now = nowNanoseconds();
      // Each lap runs from the end of the row before, and rows of one group add up in its entry.
      report->nanoseconds[row.group] += now - mark;
      mark = now;
      // Once set, the flag stays for the scrape: a later row or cgroup that reads well does not
      // clear it.
      report->failed[row.group] = report->failed[row.group] || failed;
    }
  }
  return cpuRead;
}

std::shared_ptr<CgroupCollector> NewCgroupCollector(std::string_view root) {
  return std::make_shared<CgroupCollector>(std::string(root));
}

errors::Error CheckCgroupRoot(const std::string& root) {
  // The empty check comes first, as front() on an empty string is undefined.
  if (root.empty() || root.front() != '/') {
    return errors::Errorf("cgroup_root \"{}\" is a relative path: it is read from the working directory", root);
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return errors::Error::Wrap("cgroup_root: ", errors::PathError("stat", root, errno));
  if (!S_ISDIR(st.st_mode)) return errors::Errorf("cgroup_root {}: not a directory", root);
  return {};
}

// Each failing step returns 0 beside its error, so a caller must look at the error before using
// the number.
errors::Result<std::uint64_t> readUintFromFile(const std::string& path) {
  CgroupFile file(path);
  if (!file.Opened()) return {0, errors::PathError("open", path, file.OpenError())};
  thread_local std::vector<char> buffer;
  auto [text, err] = readWhole(file, buffer);
  if (err) return {0, err};
  return firstLineUint(text, path);
}

}  // namespace metrics
