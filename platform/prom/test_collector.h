#pragma once

// Test helpers shared by the prom tests.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/prom/prom.h"

namespace prom::testing {

// A collector made of a function; it describes what it is given (nothing by
// default, which makes it unchecked).
class FuncCollector : public Collector {
 public:
  explicit FuncCollector(std::function<void(const MetricSink&)> collect,
                         std::vector<std::shared_ptr<const Desc>> describes = {})
      : collect_(std::move(collect)), describes_(std::move(describes)) {}
  void Describe(const DescSink& sink) override {
    for (const auto& d : describes_) sink(d);
  }
  void Collect(const MetricSink& sink) override { collect_(sink); }

 private:
  std::function<void(const MetricSink&)> collect_;
  std::vector<std::shared_ptr<const Desc>> describes_;
};

inline Metric Sample(const std::shared_ptr<const Desc>& d, std::vector<std::string> labelValues, double value,
                     ValueType type = ValueType::Gauge) {
  return Metric{d, std::move(labelValues), type, value};
}

// A registry with one unchecked collector emitting the given samples.
inline std::shared_ptr<Registry> RegistryOf(std::vector<Metric> samples) {
  auto reg = std::make_shared<Registry>();
  auto err = reg->Register(std::make_shared<FuncCollector>([samples = std::move(samples)](const MetricSink& sink) {
    for (auto m : samples) sink(std::move(m));
  }));
  (void)err;
  return reg;
}

}  // namespace prom::testing
