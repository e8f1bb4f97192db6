#pragma once

// The metrics model: descriptors, constant samples, collectors and a
// registry whose gatherer checks and sorts what the collectors emit.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors/error.h"

namespace prom {

enum class ValueType { Counter, Gauge, Untyped };

// An immutable description of one metric family: fully qualified name, help
// text and variable label names (in declared order). No constant labels.
class Desc {
 public:
  Desc(std::string fqName, std::string help, std::vector<std::string> variableLabels);
  const std::string& FqName() const { return fqName_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& VariableLabels() const { return variableLabels_; }

 private:
  std::string fqName_;
  std::string help_;
  std::vector<std::string> variableLabels_;
};

std::shared_ptr<const Desc> NewDesc(std::string fqName, std::string help, std::vector<std::string> variableLabels);

// One constant sample: no timestamp, label values in the descriptor's order.
struct Metric {
  std::shared_ptr<const Desc> desc;
  std::vector<std::string> labelValues;
  ValueType type = ValueType::Untyped;
  double value = 0;
};

// Fails when the number of label values differs from the descriptor's label
// names or a value is not valid UTF-8.
errors::Result<Metric> NewConstMetric(std::shared_ptr<const Desc> desc, ValueType type, double value,
                                      std::vector<std::string> labelValues);

// Where a collector puts its samples, one at a time as they are built.
using MetricSink = std::function<void(Metric&&)>;
using DescSink = std::function<void(std::shared_ptr<const Desc>)>;

class Collector {
 public:
  virtual ~Collector() = default;
  // A collector that describes nothing is unchecked: registering it cannot fail.
  virtual void Describe(const DescSink& sink) = 0;
  virtual void Collect(const MetricSink& sink) = 0;
};

// The gathered form handed to the encoders lives in exposition.h.
struct GatherResult;

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  // Collects from every collector, groups the samples into families, checks
  // them and sorts families by name and samples by label values. The error
  // names every inconsistency found; the families gathered stay usable.
  virtual GatherResult Gather() const = 0;
};

class Registry : public Gatherer {
 public:
  errors::Error Register(std::shared_ptr<Collector> collector);
  GatherResult Gather() const override;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

}  // namespace prom
