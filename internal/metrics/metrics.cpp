#include "internal/metrics/metrics.h"

namespace metrics {

void baseMetrics::collect(const prom::MetricSink& sink, std::span<const std::string_view> labelValues,
                          double value) const {
  (void)sink.Put(desc, prom::ValueType::Gauge, value, labelValues);
}

void baseMetrics::collectEach(const prom::MetricSink& sink, std::span<const prom::MetricSink::Row> rows) const {
  sink.PutEach(desc, prom::ValueType::Gauge, rows);
}

std::shared_ptr<baseMetrics> NewMetrics(std::shared_ptr<const prom::Desc> desc, std::vector<std::string> labels) {
  return std::make_shared<baseMetrics>(std::move(desc), std::move(labels));
}

}  // namespace metrics
