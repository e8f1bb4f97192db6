#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "platform/prom/prom.h"

namespace exporter {

// One collector of the service: the metrics library's collector, which only
// has to collect.
using Metric = prom::Collector;

// The service's collectors, presented to the metrics library as one
// collector. It describes nothing, so registering it never fails and the
// gatherer checks each sample at scrape time instead.
class Registry final : public Metric {
 public:
  void Register(std::shared_ptr<Metric> metric);
  // A snapshot: callers iterate it without holding the lock.
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;

  void Collect(const prom::MetricSink& sink) override;

 private:
  std::vector<std::shared_ptr<Metric>> metrics;
  mutable std::shared_mutex mu;
};

std::shared_ptr<Registry> NewRegistry();

// The process-wide registry; holds the cgroup collector from before main runs.
Registry& globalRegistry();

// Attaches globalRegistry to a metrics-library registry.
void RegisterPrometheus(prom::Registry& registry);

}  // namespace exporter
