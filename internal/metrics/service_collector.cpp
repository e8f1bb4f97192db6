// The service's one cgroup collector: in globalRegistry before the entry
// point runs, and set up from the configuration in one step once the
// server has read it.

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/exporter/collectors.h"
#include "internal/exporter/registry.h"
#include "internal/metrics/cgroup_file.h"
#include "internal/metrics/cgroups.h"
#include "internal/metrics/exporter_metrics.h"
#include "internal/metrics/families.h"

namespace metrics {
namespace {

const std::shared_ptr<CgroupCollector>& serviceCollector() {
  // Never destroyed: scrapes may still run on worker threads while the process exits.
  static const auto* const collector = new std::shared_ptr<CgroupCollector>(NewCgroupCollector());
  return *collector;
}

// A root alone needs a handful of kept files; a selection of children
// takes its share of the descriptors below the connection cap, and what
// more it reads off the cap.
void keepFilesFor(const exporter::Selection& selection, const exporter::CollectorSetUp& setUp) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const auto cgroups = static_cast<std::size_t>(std::min<std::int64_t>(selection.limit, 1 << 24));
  const std::size_t wanted = CgroupFile::FilesWanted(cgroups, serviceCollector()->FilesPerCgroup());
  const auto kept = static_cast<std::size_t>(CgroupFile::KeptLimitFor(limit.rlim_cur, wanted));
  CgroupFile::SetKeptLimit(static_cast<int>(kept));
  const std::size_t share = limit.rlim_cur / 16;
  if (kept > share && setUp.holdDescriptors) setUp.holdDescriptors(kept - share);
}

void setUpServiceCollector(const exporter::CollectorSetUp& setUp) {
  const exporter::Config& config = setUp.config;
  CgroupSettings settings;
  // An empty root keeps the default, with no warning.
  if (!config.CgroupRoot.empty()) {
    settings.root = config.CgroupRoot;
    if (auto warning = CheckCgroupRoot(config.CgroupRoot)) setUp.warn(warning.message());
  }
  if (auto warning = exporter::RefusedExcludeWarning(config.Cgroups); !warning.empty()) setUp.warn(warning);
  settings.selection = config.Cgroups;
  settings.groups = GroupsNamed(config.ExtraMetrics);
  settings.scrapeFamilies = config.ExporterMetrics;
  settings.warn = setUp.warn;
  serviceCollector()->SetUp(std::move(settings));
  if (!config.Cgroups.RootOnly()) keepFilesFor(config.Cgroups, setUp);
  if (config.ExporterMetrics) {
    exporter::globalRegistry().Register(
        std::make_shared<ExporterCollector>(setUp.version, setUp.revision, ServiceResponseCounts()));
  }
}

// The collector is in place before the entry point runs, its words before
// the configuration is read.
[[maybe_unused]] const bool registered = [] {
  exporter::globalRegistry().Register(serviceCollector());
  std::vector<std::string_view> words;
  for (const Group& group : Groups()) {
    if (!group.word.empty()) words.push_back(group.word);
  }
  exporter::RegisterExtraMetricsWords(words);
  exporter::RegisterCollectorSetUp(setUpServiceCollector);
  return true;
}();

}  // namespace
}  // namespace metrics
