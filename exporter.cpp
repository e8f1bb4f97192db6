#include "exporter.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "internal/metrics/cgroup_file.h"
#include "internal/metrics/cgroups.h"
#include "internal/metrics/exporter_metrics.h"
#include "internal/server/server.h"
#include "pkg/logger/logger.h"

#ifndef CELLWARDEN_REVISION
#define CELLWARDEN_REVISION ""
#endif

errors::Error Run(const std::string& name, std::string version) {
  logger::InitDefaultLog();
  if (version.empty()) version = "1.0.0";
  auto promReg = std::make_shared<prom::Registry>();
  auto exitSignal = std::make_shared<server::Event>();
  server::Server* s = server::NewServer(name, version, server::defaultCommonConfig(), promReg, exitSignal);
  s->PrintVersion();

  if (auto err = s->SetUp()) {
    if (!s->SetUpErrorLogged) logger::Errorf("SetUp error: {}", err);
    return err;
  }
  if (auto warning = metrics::UseCgroupRoot(s->CommonConfig.CgroupRoot)) logger::Warnf("{}", warning);
  metrics::NoteRootControllers([](const std::string& line) { logger::Warnf("{}", line); });
  if (!s->CommonConfig.ExtraMetrics.empty()) {
    metrics::UseExtraMetrics(s->CommonConfig.ExtraMetrics, [](const std::string& line) { logger::Warnf("{}", line); });
  }
  if (auto warning = metrics::RefusedExcludeWarning(s->CommonConfig.Cgroups); !warning.empty()) {
    logger::Warnf("{}", warning);
  }
  if (!s->CommonConfig.Cgroups.RootOnly()) {
    // A root alone needs a handful of kept files; a selection of children
    // takes its share of the descriptors below the connection cap, and
    // what more it reads off the cap.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      const auto cgroups = static_cast<std::size_t>(std::min<std::int64_t>(s->CommonConfig.Cgroups.limit, 1 << 24));
      const std::size_t wanted = metrics::CgroupFile::FilesWanted(
          cgroups, metrics::ExtraGroupsNamed(s->CommonConfig.ExtraMetrics));
      const auto kept = static_cast<std::size_t>(metrics::CgroupFile::KeptLimitFor(limit.rlim_cur, wanted));
      metrics::CgroupFile::SetKeptLimit(static_cast<int>(kept));
      const std::size_t share = limit.rlim_cur / 16;
      if (s->server && kept > share) s->server->HoldDescriptors(kept - share);
    }
    metrics::UseCgroupSelection(s->CommonConfig.Cgroups, [](const std::string& line) { logger::Warnf("{}", line); });
  }
  if (s->CommonConfig.ExporterMetrics) {
    std::string revision = CELLWARDEN_REVISION;
    metrics::UseExporterMetrics(s->Version, revision.empty() ? "unknown" : revision);
  }

  // Detached: after a stop that timed out, serving may never return, and the
  // process must still exit.
  std::thread([s] {
    if (auto err = s->Run()) {
      logger::Errorf("Run error: {}", err);
      s->Error = err;
    }
    s->Exit();
  }).detach();

  exitSignal->Wait();
  s->Stop();
  logger::Infof("Exit exporter server completed");
  return s->Error;
}
