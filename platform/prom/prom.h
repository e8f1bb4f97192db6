#pragma once

// The metrics model: descriptors, constant samples, collectors and a
// registry whose gatherer checks and sorts what the collectors emit.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

  // Indices into VariableLabels() in byte-wise order of the label names: the
  // order in which label pairs are written and samples are sorted.
  const std::vector<std::size_t>& SortedLabelOrder() const { return sortedLabelOrder_; }
  // Empty when the name and the label names are valid, otherwise what is
  // wrong (e.g. `invalid label name "1x"`). Worked out once here so that
  // the gatherer does not re-check the names of every sample.
  const std::string& Problem() const { return problem_; }

 private:
  std::string fqName_;
  std::string help_;
  std::vector<std::string> variableLabels_;
  std::vector<std::size_t> sortedLabelOrder_;
  std::string problem_;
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

// The samples of one name, as the encoders take them.
struct Family {
  // Views into the descriptor of the family's metrics, which the metrics
  // keep alive (or into static text when a family is built by hand).
  std::string_view name;
  std::string_view help;
  ValueType type = ValueType::Untyped;
  // Sorted by label values taken in label-name order; never empty when gathered.
  std::vector<Metric> metrics;
};

// A plain struct rather than protocol-buffer messages: the text format, the
// usual one, is written straight from it.
struct GatherResult {
  std::vector<Family> families;  // sorted by name, byte-wise
  // Every inconsistency found, one per line; the families above hold what
  // passed the checks.
  errors::Error err;
};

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
  // A collector that describes something is checked: its descriptors must
  // be valid and must not clash with those registered before.
  errors::Error Register(std::shared_ptr<Collector> collector);
  // Collects on the calling thread, collector after collector in
  // registration order; the lock is held only to copy the list.
  GatherResult Gather() const override;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<std::shared_ptr<const Desc>> descs_;  // of the checked collectors
};

// Groups, checks and sorts samples collected in this order; what Gather
// does once the collectors have run.
GatherResult GatherMetrics(std::vector<Metric> metrics);

}  // namespace prom
