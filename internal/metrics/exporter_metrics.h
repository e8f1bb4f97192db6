#pragma once

#include <memory>
#include <string>

#include "internal/exporter/registry.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/response_counts.h"
#include "internal/metrics/scrape_report.h"

namespace metrics {

// The service's own figures of a cgroup scrape, which the cgroup collector
// emits with its samples from its own report: what each part cost and
// whether it read cleanly, and the selection's counts.
class ScrapeFamilies {
 public:
  ScrapeFamilies();
  void Collect(const prom::MetricSink& sink, const ScrapeReport& report) const;

 private:
  std::shared_ptr<baseMetrics> duration_;
  std::shared_ptr<baseMetrics> success_;
  std::shared_ptr<baseMetrics> selected_;
  std::shared_ptr<baseMetrics> dropped_;
};

// The service's own figures beside the cgroup scrape's: the build, and the
// responses sent so far by status code.
class ExporterCollector : public exporter::Metric {
 public:
  ExporterCollector(std::string version, std::string revision, const ResponseCounts& responses);

  void Collect(const prom::MetricSink& sink) override;

 private:
  std::string version_;
  std::string revision_;
  const ResponseCounts& responses_;
  std::shared_ptr<baseMetrics> buildInfo_;
  std::shared_ptr<baseMetrics> requests_;
};

}  // namespace metrics
