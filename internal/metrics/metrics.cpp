/*
 * Hands samples to the caller's sink, singly or as a batch, adding the descriptor and value type
 * fixed at construction.
 */
#include "internal/metrics/metrics.h"

namespace metrics {

// Put's result is discarded, so the caller never learns that a sample was dropped.
void baseMetrics::collect(const prom::MetricSink& sink, std::span<const std::string_view> labelValues,
                          double value) const {
  (void)sink.Put(desc, type, value, labelValues);
}

void baseMetrics::collectEach(const prom::MetricSink& sink, std::span<const prom::MetricSink::Row> rows) const {
  sink.PutEach(desc, type, rows);
}

// A caller that keeps its own desc pointer shares the descriptor with the family.
std::shared_ptr<baseMetrics> NewMetrics(std::shared_ptr<const prom::Desc> desc, std::vector<std::string> labels,
                                        prom::ValueType type) {
  return std::make_shared<baseMetrics>(std::move(desc), std::move(labels), type);
}

}  // namespace metrics
