#pragma once

#include <memory>
#include <string>

#include "internal/exporter/registry.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/response_counts.h"

namespace metrics {

// The service's own figures, gathered after the cgroup collector on the
// same thread: the build, what the cgroup collector's scrape just cost per
// source and whether each source read cleanly (the thread's ScrapeReport),
// the selection's counts, and the responses sent so far by status code.
class ExporterCollector : public exporter::Metric {
 public:
  ExporterCollector(std::string version, std::string revision, const ResponseCounts& responses);

  void Collect(const prom::MetricSink& sink) override;

 private:
  std::string version_;
  std::string revision_;
  const ResponseCounts& responses_;
  std::shared_ptr<baseMetrics> buildInfo_;
  std::shared_ptr<baseMetrics> duration_;
  std::shared_ptr<baseMetrics> success_;
  std::shared_ptr<baseMetrics> selected_;
  std::shared_ptr<baseMetrics> dropped_;
  std::shared_ptr<baseMetrics> requests_;
};

// Registers an ExporterCollector over ServiceResponseCounts after the cgroup
// collector and turns on the cgroup collector's ScrapeReport. Set-up only,
// once.
void UseExporterMetrics(std::string version, std::string revision);

}  // namespace metrics
