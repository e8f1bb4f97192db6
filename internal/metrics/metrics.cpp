#include "internal/metrics/metrics.h"

namespace metrics {

void baseMetrics::collect(const prom::MetricSink& sink, std::vector<std::string> labelValues, double value) const {
  auto [metric, err] = prom::NewConstMetric(desc, prom::ValueType::Gauge, value, std::move(labelValues));
  if (err) return;
  sink(std::move(metric));
}

std::shared_ptr<baseMetrics> NewMetrics(std::shared_ptr<const prom::Desc> desc, std::vector<std::string> labels) {
  return std::make_shared<baseMetrics>(std::move(desc), std::move(labels));
}

}  // namespace metrics
