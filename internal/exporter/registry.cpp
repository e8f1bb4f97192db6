#include "internal/exporter/registry.h"

#include <cstdlib>
#include <mutex>

namespace exporter {
namespace {

const std::shared_ptr<Registry>& sharedGlobalRegistry() {
  // Never destroyed: scrapes may still run on worker threads while the process exits.
  static const auto* const instance = new std::shared_ptr<Registry>(NewRegistry());
  return *instance;
}

}  // namespace

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu);
  metrics.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu);
  return metrics;
}

void Registry::Collect(const prom::MetricSink& sink) {
  for (const auto& metric : GetMetrics()) metric->Collect(sink);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

Registry& globalRegistry() { return *sharedGlobalRegistry(); }

void RegisterPrometheus(prom::Registry& registry) {
  // A collector that describes nothing cannot be refused; a refusal here is
  // a programming error.
  if (auto err = registry.Register(sharedGlobalRegistry())) std::abort();
}

}  // namespace exporter
