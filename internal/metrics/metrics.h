#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/prom/prom.h"

namespace metrics {

// One metric family: its descriptor and its variable label names.
class baseMetrics {
 public:
  baseMetrics(std::shared_ptr<const prom::Desc> desc, std::vector<std::string> labels,
              prom::ValueType type = prom::ValueType::Gauge)
      : labels(std::move(labels)), desc(std::move(desc)), type(type) {}

  // Emits one sample of the family's type with the label values in declared order; the
  // sink copies them. A value that is not valid UTF-8 drops the sample: the
  // gatherer never sees it.
  void collect(const prom::MetricSink& sink, std::span<const std::string_view> labelValues, double value) const;
  void collect(const prom::MetricSink& sink, std::initializer_list<std::string_view> labelValues, double value) const {
    collect(sink, std::span<const std::string_view>(labelValues.begin(), labelValues.size()), value);
  }
  // collect for each row, in one call to the sink.
  void collectEach(const prom::MetricSink& sink, std::span<const prom::MetricSink::Row> rows) const;

 private:
  std::vector<std::string> labels;
  std::shared_ptr<const prom::Desc> desc;
  prom::ValueType type;
};

std::shared_ptr<baseMetrics> NewMetrics(std::shared_ptr<const prom::Desc> desc, std::vector<std::string> labels,
                                        prom::ValueType type = prom::ValueType::Gauge);

}  // namespace metrics
