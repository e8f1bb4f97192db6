#include "platform/prom/prom.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/prom/detail.h"

namespace prom {
namespace detail {

std::size_t Utf8SequenceLength(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return len;
}

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

bool isLetterOrUnderscore(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty() || isDigit(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isLetterOrUnderscore(c) || isDigit(c) || c == ':'; });
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || isDigit(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isLetterOrUnderscore(c) || isDigit(c); });
}

std::string Quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = Utf8SequenceLength(s.substr(i));
      if (n > 0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace detail

Desc::Desc(std::string fqName, std::string help, std::vector<std::string> variableLabels)
    : fqName_(std::move(fqName)), help_(std::move(help)), variableLabels_(std::move(variableLabels)) {
  sortedLabelOrder_.resize(variableLabels_.size());
  for (std::size_t i = 0; i < sortedLabelOrder_.size(); ++i) sortedLabelOrder_[i] = i;
  std::stable_sort(sortedLabelOrder_.begin(), sortedLabelOrder_.end(),
                   [this](std::size_t a, std::size_t b) { return variableLabels_[a] < variableLabels_[b]; });

  if (!detail::IsValidMetricName(fqName_)) {
    problem_ = "invalid metric name";
    return;
  }
  for (const auto& label : variableLabels_) {
    if (!detail::IsValidLabelName(label)) {
      problem_ = "invalid label name " + detail::Quote(label);
      return;
    }
  }
  // Sorted, a repeated name sits next to itself.
  for (std::size_t k = 1; k < sortedLabelOrder_.size(); ++k) {
    const auto& name = variableLabels_[sortedLabelOrder_[k]];
    if (name == variableLabels_[sortedLabelOrder_[k - 1]]) {
      problem_ = "label name " + detail::Quote(name) + " is repeated";
      return;
    }
  }
}

std::shared_ptr<const Desc> NewDesc(std::string fqName, std::string help, std::vector<std::string> variableLabels) {
  return std::make_shared<const Desc>(std::move(fqName), std::move(help), std::move(variableLabels));
}

errors::Result<Metric> NewConstMetric(std::shared_ptr<const Desc> desc, ValueType type, double value,
                                      std::vector<std::string> labelValues) {
  if (!desc) return {{}, errors::Error("constant metric without a descriptor")};
  if (labelValues.size() != desc->VariableLabels().size()) {
    return {{},
            errors::Errorf("metric {}: {} label values for {} label names", detail::Quote(desc->FqName()),
                           labelValues.size(), desc->VariableLabels().size())};
  }
  for (std::size_t i = 0; i < labelValues.size(); ++i) {
    if (!detail::IsValidUtf8(labelValues[i])) {
      return {{},
              errors::Errorf("metric {}: value {} of label {} is not valid UTF-8", detail::Quote(desc->FqName()),
                             detail::Quote(labelValues[i]), detail::Quote(desc->VariableLabels()[i]))};
    }
  }
  return {Metric{std::move(desc), std::move(labelValues), type, value}, {}};
}

namespace detail {

std::string_view TypeWord(ValueType t) {
  switch (t) {
    case ValueType::Counter:
      return "counter";
    case ValueType::Gauge:
      return "gauge";
    case ValueType::Untyped:
      break;
  }
  return "untyped";
}

}  // namespace detail

namespace {

// name{a="x",b="y"}, as the sample would be written.
std::string describeSample(const Metric& m) {
  std::string out = m.desc->FqName();
  const auto& order = m.desc->SortedLabelOrder();
  if (!order.empty()) {
    out += '{';
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (k > 0) out += ',';
      out += m.desc->VariableLabels()[order[k]];
      out += "=\"";
      detail::AppendEscapedLabelValue(out, m.labelValues[order[k]]);
      out += '"';
    }
    out += '}';
  }
  return out;
}

// Empty when the sample is sound on its own.
std::string checkSample(const Metric& m) {
  if (!m.desc) return "collected metric without a descriptor";
  const Desc& d = *m.desc;
  if (!d.Problem().empty()) return "collected metric " + detail::Quote(d.FqName()) + ": " + d.Problem();
  if (m.labelValues.size() != d.VariableLabels().size()) {
    return fmt::format("collected metric {}: {} label values for {} label names", detail::Quote(d.FqName()),
                       m.labelValues.size(), d.VariableLabels().size());
  }
  for (std::size_t i = 0; i < m.labelValues.size(); ++i) {
    if (!detail::IsValidUtf8(m.labelValues[i])) {
      return "collected metric " + detail::Quote(d.FqName()) + ": value " + detail::Quote(m.labelValues[i]) +
             " of label " + detail::Quote(d.VariableLabels()[i]) + " is not valid UTF-8";
    }
  }
  return {};
}

// Byte-wise, as unsigned bytes. Label values are short: a plain loop beats
// a call to memcmp for them.
int compareBytes(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Orders samples by their label values in label-name order. Samples of one
// name normally share a descriptor; for those that do not, fewer labels come
// first and the label names break ties, so identical label sets end up side
// by side.
int compareLabels(const Metric& a, const Metric& b) {
  const auto& oa = a.desc->SortedLabelOrder();
  const auto& ob = b.desc->SortedLabelOrder();
  if (oa.size() != ob.size()) return oa.size() < ob.size() ? -1 : 1;
  for (std::size_t k = 0; k < oa.size(); ++k) {
    if (int c = compareBytes(a.labelValues[oa[k]], b.labelValues[ob[k]]); c != 0) return c;
  }
  if (a.desc == b.desc) return 0;
  for (std::size_t k = 0; k < oa.size(); ++k) {
    if (int c = compareBytes(a.desc->VariableLabels()[oa[k]], b.desc->VariableLabels()[ob[k]]); c != 0) return c;
  }
  return 0;
}

int compareNames(const Metric& a, const Metric& b) {
  return a.desc == b.desc ? 0 : compareBytes(a.desc->FqName(), b.desc->FqName());
}

// Sorts the samples of one name by label values; equal ones keep the order
// of collection (their addresses).
void sortByLabels(std::span<Metric*> samples) {
  const Desc* desc = samples.front()->desc.get();
  bool oneDesc = std::all_of(samples.begin(), samples.end(), [desc](const Metric* m) { return m->desc.get() == desc; });
  constexpr std::size_t kMaxVarying = 16;
  const auto& order = desc->SortedLabelOrder();
  if (!oneDesc || order.size() > kMaxVarying) {
    std::sort(samples.begin(), samples.end(), [](const Metric* a, const Metric* b) {
      int c = compareLabels(*a, *b);
      return c != 0 ? c < 0 : a < b;
    });
    return;
  }
  // Only the labels whose values differ somewhere decide the order; most
  // labels of a family hold the same value in every sample, and comparing
  // those again and again would be most of the work.
  std::size_t varying[kMaxVarying];
  std::size_t nVarying = 0;
  const Metric& first = *samples.front();
  for (std::size_t k : order) {
    bool differs = std::any_of(samples.begin(), samples.end(),
                               [&](const Metric* m) { return m->labelValues[k] != first.labelValues[k]; });
    if (differs) varying[nVarying++] = k;
  }
  std::sort(samples.begin(), samples.end(), [&](const Metric* a, const Metric* b) {
    for (std::size_t i = 0; i < nVarying; ++i) {
      if (int c = compareBytes(a->labelValues[varying[i]], b->labelValues[varying[i]]); c != 0) return c < 0;
    }
    return a < b;
  });
}

errors::Error joinProblems(const std::vector<std::string>& problems) {
  std::string text = fmt::format("{} error(s) occurred:", problems.size());
  for (const auto& p : problems) {
    text += "\n* ";
    text += p;
  }
  return errors::Error(std::move(text));
}

}  // namespace

GatherResult GatherMetrics(std::vector<Metric> metrics) {
  GatherResult result;
  std::vector<std::string> problems;

  // Pointers into `metrics`, which is in collection order: they are cheap to
  // sort, and their addresses break ties so that equal keys keep the order
  // in which they were collected.
  std::vector<Metric*> sorted;
  sorted.reserve(metrics.size());
  for (Metric& m : metrics) {
    std::string problem = checkSample(m);
    if (problem.empty()) {
      sorted.push_back(&m);
    } else {
      problems.push_back(std::move(problem));
    }
  }
  std::sort(sorted.begin(), sorted.end(), [](const Metric* a, const Metric* b) {
    int c = compareNames(*a, *b);
    return c != 0 ? c < 0 : a < b;
  });
  std::size_t names = sorted.empty() ? 0 : 1;
  for (std::size_t i = 1; i < sorted.size(); ++i) names += compareNames(*sorted[i - 1], *sorted[i]) != 0;
  result.families.reserve(names);

  for (auto it = sorted.begin(); it != sorted.end();) {
    auto end = std::find_if(it, sorted.end(), [&](const Metric* m) { return compareNames(*m, **it) != 0; });
    // Sorted by name, then address: the group starts with the sample
    // collected first under the name, which sets help and type.
    const Metric& first = **it;
    const Desc* firstDesc = first.desc.get();
    Family& family = result.families.emplace_back();
    family.name = first.desc->FqName();
    family.help = first.desc->Help();
    family.type = first.type;
    family.metrics.reserve(static_cast<std::size_t>(end - it));
    sortByLabels(std::span<Metric*>(it, end));
    for (; it != end; ++it) {
      Metric& m = **it;
      if (m.desc.get() != firstDesc && m.desc->Help() != family.help) {
        problems.push_back("collected metric " + describeSample(m) + " has help " + detail::Quote(m.desc->Help()) +
                           " but its family has help " + detail::Quote(family.help));
      } else if (m.type != family.type) {
        problems.push_back("collected metric " + describeSample(m) + " has type " + std::string(detail::TypeWord(m.type)) +
                           " but its family has type " + std::string(detail::TypeWord(family.type)));
      } else if (!family.metrics.empty() && compareLabels(family.metrics.back(), m) == 0) {
        // Sorted, equal label sets sit side by side; the first collected stays.
        problems.push_back("collected metric " + describeSample(m) +
                           " was collected before with the same name and label values");
      } else {
        family.metrics.push_back(std::move(m));
      }
    }
  }

  if (!problems.empty()) result.err = joinProblems(problems);
  return result;
}

errors::Error Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return errors::Error("cannot register a null collector");
  std::vector<std::shared_ptr<const Desc>> described;
  collector->Describe([&described](std::shared_ptr<const Desc> d) { described.push_back(std::move(d)); });

  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<const Desc>> known = descs_;
  for (const auto& d : described) {
    if (!d) return errors::Error("collector described a null descriptor");
    if (!d->Problem().empty()) {
      return errors::Error("descriptor " + detail::Quote(d->FqName()) + " is invalid: " + d->Problem());
    }
    for (const auto& k : known) {
      if (k->FqName() != d->FqName()) continue;
      auto sortedNames = [](const Desc& x) {
        std::vector<std::string_view> names;
        for (std::size_t i : x.SortedLabelOrder()) names.push_back(x.VariableLabels()[i]);
        return names;
      };
      if (k->Help() != d->Help() || sortedNames(*k) != sortedNames(*d)) {
        return errors::Error("descriptor " + detail::Quote(d->FqName()) +
                             " has other label names or another help text than one registered before with that name");
      }
      return errors::Error("descriptor " + detail::Quote(d->FqName()) + " is already registered");
    }
    known.push_back(d);
  }
  descs_ = std::move(known);
  collectors_.push_back(std::move(collector));
  return {};
}

GatherResult Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  std::vector<Metric> metrics;
  metrics.reserve(32);
  const MetricSink sink = [&metrics](Metric&& m) { metrics.push_back(std::move(m)); };
  for (const auto& c : collectors) c->Collect(sink);
  return GatherMetrics(std::move(metrics));
}

}  // namespace prom
