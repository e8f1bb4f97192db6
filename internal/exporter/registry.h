#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "platform/prom/prom.h"

namespace exporter {

// One collector of the service.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(const prom::MetricSink& sink) = 0;
};

// The service's collectors, presented to the metrics library as one
// collector. It describes nothing, so registering it never fails and the
// gatherer checks each sample at scrape time instead.
class Registry : public prom::Collector, public Metric {
 public:
  void Register(std::shared_ptr<Metric> metric);
  // A snapshot: callers iterate it without holding the lock.
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;

  void Describe(const prom::DescSink& sink) override;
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
