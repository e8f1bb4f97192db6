#pragma once

// The metrics model: descriptors, constant samples, collectors and a
// registry whose gatherer checks and sorts what the collectors emit.

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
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
  // The label names in that order.
  const std::vector<std::string>& SortedLabelNames() const { return sortedLabelNames_; }
  // Empty when the name and the label names are valid, otherwise what is
  // wrong (e.g. `invalid label name "1x"`). Worked out once here so that
  // the gatherer does not re-check the names of every sample.
  const std::string& Problem() const { return problem_; }

 private:
  std::string fqName_;
  std::string help_;
  std::vector<std::string> variableLabels_;
  std::vector<std::size_t> sortedLabelOrder_;
  std::vector<std::string> sortedLabelNames_;
  std::string problem_;
};

std::shared_ptr<const Desc> NewDesc(std::string fqName, std::string help, std::vector<std::string> variableLabels);

// One constant sample built on its own: no timestamp, label values in the
// descriptor's order.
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

namespace detail {
class SampleStore;
}

// Where a collector puts its samples, one at a time as they are built. The
// gatherer's sink copies each sample into memory it keeps from one scrape to
// the next; a sink made from a function hands each sample over as a Metric
// of its own (tests, tools).
class MetricSink {
 public:
  template <typename Fn>
    requires std::invocable<Fn&, Metric&&>
  MetricSink(Fn fn) : fn_(std::move(fn)) {}
  explicit MetricSink(detail::SampleStore& store) : store_(&store) {}

  // Puts one sample, label values in the descriptor's declared order; they
  // are copied before the call returns. Fails as NewConstMetric does, and
  // puts nothing then.
  errors::Error Put(const std::shared_ptr<const Desc>& desc, ValueType type, double value,
                    std::span<const std::string_view> labelValues) const;
  // One sample for PutEach.
  struct Row {
    std::span<const std::string_view> labelValues;  // in declared order
    double value;
  };
  // Puts each row as Put would, and leaves out those Put would refuse: for
  // a collector with many samples of one descriptor at hand, one call
  // instead of one per sample.
  void PutEach(const std::shared_ptr<const Desc>& desc, ValueType type, std::span<const Row> rows) const;
  // Puts a sample built elsewhere; the gatherer checks it.
  void operator()(Metric&& metric) const;

 private:
  // Put for a sample that does not repeat the last gathering's.
  errors::Error putNew(const std::shared_ptr<const Desc>& desc, ValueType type, double value,
                       std::span<const std::string_view> labelValues) const;

  std::function<void(Metric&&)> fn_;
  detail::SampleStore* store_ = nullptr;
};

using DescSink = std::function<void(std::shared_ptr<const Desc>)>;

class Collector {
 public:
  virtual ~Collector() = default;
  // Describing nothing, the default, makes a collector unchecked:
  // registering it cannot fail, and the gatherer checks what it collects.
  virtual void Describe(const DescSink&) {}
  virtual void Collect(const MetricSink& sink) = 0;
};

// One gathered sample. Its views point into the GatherResult that holds it.
struct Sample {
  const Desc* desc = nullptr;
  // In the order of desc->SortedLabelNames(), the order they are written in.
  std::span<const std::string_view> labelValues;
  ValueType type = ValueType::Untyped;
  double value = 0;
};

// The samples of one name, as the encoders take them.
struct Family {
  // Views into the descriptor of the family's samples (or into static text
  // when a family is built by hand).
  std::string_view name;
  std::string_view help;
  ValueType type = ValueType::Untyped;
  // Sorted by label values taken in label-name order; never empty when gathered.
  std::span<const Sample> samples;
};

// What one gathering found. It owns the memory the families point into and
// keeps it for the next gathering into the same result, so that a scrape
// that reuses its result allocates nothing once the sizes have settled.
class GatherResult {
 public:
  GatherResult();
  ~GatherResult();
  GatherResult(GatherResult&&) noexcept;
  GatherResult& operator=(GatherResult&&) noexcept;

  std::vector<Family> families;  // sorted by name, byte-wise
  // Every inconsistency found, one per line; the families above hold what
  // passed the checks.
  errors::Error err;

  // Where the samples of the next gathering go; forgets the last one.
  detail::SampleStore& Restart();
  // Checks, sorts and groups what was put into the store since Restart.
  void Finish();

  // Differs after every gathering into this result whose families, samples
  // or label values are not those of the gathering before; stays the same
  // when only sample values moved. What an encoder wrote around the values
  // of one layout serves every gathering of that layout. 0 before the
  // first gathering.
  std::uint64_t LayoutVersion() const;

 private:
  std::unique_ptr<detail::SampleStore> store_;
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  // Collects from every collector, groups the samples into families, checks
  // them and sorts families by name and samples by label values. The error
  // names every inconsistency found; the families gathered stay usable.
  // Reuses the memory `into` holds from earlier gatherings.
  virtual void GatherInto(GatherResult& into) const = 0;
  GatherResult Gather() const {
    GatherResult r;
    GatherInto(r);
    return r;
  }
};

class Registry : public Gatherer {
 public:
  // A collector that describes something is checked: its descriptors must
  // be valid and must not clash with those registered before.
  errors::Error Register(std::shared_ptr<Collector> collector);
  // Collects on the calling thread, collector after collector in
  // registration order; the lock is held only to copy the list.
  void GatherInto(GatherResult& into) const override;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<std::shared_ptr<const Desc>> descs_;  // of the checked collectors
};

// Groups, checks and sorts samples collected in this order; what Gather
// does once the collectors have run.
GatherResult GatherMetrics(std::vector<Metric> metrics);

}  // namespace prom
