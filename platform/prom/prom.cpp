#include "platform/prom/prom.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "platform/prom/detail.h"
#include "platform/text/text.h"

namespace prom {
namespace detail {

namespace {

bool isLetterOrUnderscore(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty() || text::IsDigit(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isLetterOrUnderscore(c) || text::IsDigit(c) || c == ':'; });
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || text::IsDigit(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isLetterOrUnderscore(c) || text::IsDigit(c); });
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
      text::Rune r = text::DecodeRune(s, i);
      if (r.valid) {
        out.append(s.substr(i, r.width));
        i += r.width;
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
  sortedLabelNames_.reserve(sortedLabelOrder_.size());
  for (std::size_t i : sortedLabelOrder_) sortedLabelNames_.push_back(variableLabels_[i]);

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

// Empty when the label values fit the descriptor: as many as it has label
// names, each valid UTF-8. Otherwise what is wrong, as `metric "m": ...`.
// The one pass over the bytes also notes whether a value holds a NUL byte,
// which the compact sort key cannot order.
std::string checkLabelValues(const Desc& d, std::span<const std::string_view> values, bool& hasNul) {
  if (values.size() != d.VariableLabels().size()) {
    return fmt::format("metric {}: {} label values for {} label names", detail::Quote(d.FqName()), values.size(),
                       d.VariableLabels().size());
  }
  hasNul = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string_view v = values[i];
    // Plain ASCII without NUL, nearly every value, in one cheap pass.
    bool special = false;
    for (char c : v) special |= static_cast<unsigned char>(c) - 1u >= 0x7Fu;
    if (!special) continue;
    for (std::size_t k = 0; k < v.size();) {
      auto c = static_cast<unsigned char>(v[k]);
      if (c < 0x80) {
        hasNul |= c == 0;
        ++k;
        continue;
      }
      text::Rune r = text::DecodeRune(v, k);
      if (!r.valid) {
        return "metric " + detail::Quote(d.FqName()) + ": value " + detail::Quote(v) + " of label " +
               detail::Quote(d.VariableLabels()[i]) + " is not valid UTF-8";
      }
      k += r.width;
    }
  }
  return {};
}

template <typename Word>
Word loadWord(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether the n bytes at x and y are equal, as two words of the widest size
// that fits n, which overlap where n is not twice that size.
template <typename Word>
bool sameWords(const char* x, const char* y, std::size_t n) {
  return ((loadWord<Word>(x) ^ loadWord<Word>(y)) |
          (loadWord<Word>(x + n - sizeof(Word)) ^ loadWord<Word>(y + n - sizeof(Word)))) == 0;
}

// Label values are short, and the labels of a sample differ in length: a
// byte loop would mispredict its end once per label, and a call to memcmp
// costs more than these few loads.
[[gnu::always_inline]] inline bool sameBytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n > 16) return std::memcmp(x, y, n) == 0;
  if (n >= 8) return sameWords<std::uint64_t>(x, y, n);
  if (n >= 4) return sameWords<std::uint32_t>(x, y, n);
  if (n >= 2) return sameWords<std::uint16_t>(x, y, n);
  return n == 0 || *x == *y;
}

// Byte-wise, as unsigned bytes.
int compareBytes(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// The first eight bytes of s as a big-endian number, zeros past its end:
// numbers compare as the bytes would.
std::uint64_t headOf(std::string_view s) {
  std::uint64_t v = 0;
  if (s.size() < 8) {
    for (std::size_t i = 0; i < s.size(); ++i) v |= std::uint64_t{static_cast<unsigned char>(s[i])} << (56 - 8 * i);
    return v;
  }
  // A copy of a fixed size is one load; of a variable size, a call.
  std::memcpy(&v, s.data(), 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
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

errors::Result<Metric> NewConstMetric(std::shared_ptr<const Desc> desc, ValueType type, double value,
                                      std::vector<std::string> labelValues) {
  if (!desc) return {{}, errors::Error("constant metric without a descriptor")};
  std::vector<std::string_view> views(labelValues.begin(), labelValues.end());
  bool hasNul = false;
  if (std::string problem = checkLabelValues(*desc, views, hasNul); !problem.empty()) {
    return {{}, errors::Error(std::move(problem))};
  }
  return {Metric{std::move(desc), std::move(labelValues), type, value}, {}};
}

namespace detail {

// Label bytes in blocks that never move, so that views into them stay valid
// while more samples arrive. The blocks are kept for the next gathering.
// Where an allocation lands depends only on the sizes asked for before it
// since Clear, so replaying those sizes leads back to the same place.
class ByteArena {
 public:
  char* Allocate(std::size_t n) {
    while (current_ < blocks_.size()) {
      Block& b = blocks_[current_];
      if (b.size - used_ >= n) {
        char* p = b.data.get() + used_;
        used_ += n;
        return p;
      }
      ++current_;
      used_ = 0;
    }
    std::size_t size = std::max(kBlockSize, n);
    blocks_.push_back({std::make_unique_for_overwrite<char[]>(size), size});
    used_ = n;
    return blocks_.back().data.get();
  }
  void Clear() {
    current_ = 0;
    used_ = 0;
  }

 private:
  static constexpr std::size_t kBlockSize = 64 * 1024;
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size;
  };
  std::vector<Block> blocks_;
  std::size_t current_ = 0;
  std::size_t used_ = 0;
};

// The samples of one gathering, in collection order until Finish sorts them.
// Every vector keeps its capacity from one gathering to the next.
class SampleStore {
 public:
  struct Pending {
    const Desc* desc;
    std::uint32_t firstValue;  // into values_, label-name order
    std::uint32_t rank;        // of the name among the names gathered; the descriptor's index until Finish
    bool plainKey;             // no NUL in any value: key alone orders the sample
    ValueType type;
    double value;
    // The values in label-name order, each followed by a NUL: compared as
    // bytes, it orders samples of one descriptor as their values do.
    std::string_view key;
  };

  // What the sort moves and compares: the first sixteen bytes of the key
  // past what all keys of the name share, as numbers that compare as the
  // bytes do. They decide nearly every comparison; the pending sample
  // decides the rest.
  struct SortItem {
    std::uint64_t head;
    std::uint64_t next;
    std::uint32_t rank;
    std::uint32_t pos;  // into pending_
  };

  // Starts a gathering. What the last one collected stays until a sample
  // differs from it: a host's series rarely change between scrapes, so
  // usually only their values are new.
  void Restart() {
    repeated_ = 0;
    repeating_ = true;
    if (!finished_) forgetUnrepeated();
    problems_.clear();
    collectors.clear();
  }

  // Takes rows, from the first on, as the values of the last gathering's
  // samples at the same places while they have the same descriptor, type and
  // label values (declared order): those passed every check then. Returns
  // how many it took: none for every sample after the first one added that
  // did not repeat.
  std::size_t Repeat(const Desc* desc, ValueType type, std::span<const MetricSink::Row> rows) {
    if (!repeating_) return 0;
    const std::vector<std::size_t>& order = desc->SortedLabelOrder();
    const std::size_t n = std::min(rows.size(), pending_.size() - repeated_);
    std::size_t k = 0;
    for (; k < n; ++k) {
      Pending& p = pending_[repeated_ + k];
      if (p.desc != desc || p.type != type || !sameLabels(p, order, rows[k].labelValues)) break;
      p.value = rows[k].value;
    }
    repeated_ += k;
    return k;
  }

  bool Repeat(const Desc* desc, ValueType type, double value, std::span<const std::string_view> labelValues) {
    const MetricSink::Row row{labelValues, value};
    return Repeat(desc, type, std::span(&row, 1)) == 1;
  }

  // Label values in declared order, already checked.
  void Add(const std::shared_ptr<const Desc>& desc, ValueType type, double value,
           std::span<const std::string_view> labelValues, bool hasNul) {
    if (!desc->Problem().empty()) {
      problems_.push_back("collected metric " + detail::Quote(desc->FqName()) + ": " + desc->Problem());
      return;
    }
    if (repeating_) forgetUnrepeated();
    std::uint32_t descIndex = indexOf(desc);
    const auto& order = desc->SortedLabelOrder();
    std::size_t total = 0;
    for (std::string_view v : labelValues) total += v.size() + 1;
    char* p = arena_.Allocate(total);
    const char* key = p;
    auto first = static_cast<std::uint32_t>(values_.size());
    for (std::size_t i : order) {
      std::string_view v = labelValues[i];
      if (!v.empty()) std::memcpy(p, v.data(), v.size());
      values_.emplace_back(p, v.size());
      p += v.size();
      *p++ = '\0';
    }
    pending_.push_back(Pending{desc.get(), first, descIndex, !hasNul, type, value, std::string_view(key, total)});
  }

  void AddChecked(const std::shared_ptr<const Desc>& desc, ValueType type, double value,
                  std::span<const std::string_view> labelValues) {
    if (!desc) {
      problems_.emplace_back("collected metric without a descriptor");
      return;
    }
    if (Repeat(desc.get(), type, value, labelValues)) return;
    if (!desc->Problem().empty()) {
      problems_.push_back("collected metric " + detail::Quote(desc->FqName()) + ": " + desc->Problem());
      return;
    }
    bool hasNul = false;
    if (std::string problem = checkLabelValues(*desc, labelValues, hasNul); !problem.empty()) {
      problems_.push_back("collected " + problem);
      return;
    }
    Add(desc, type, value, labelValues, hasNul);
  }

  void AddMetric(Metric&& m) {
    views_.assign(m.labelValues.begin(), m.labelValues.end());
    AddChecked(m.desc, m.type, m.value, views_);
  }

  void Finish(GatherResult& result);
  std::uint64_t LayoutVersion() const { return layoutVersion_; }

  // The collectors of the gathering in progress, copied under the registry's lock.
  std::vector<std::shared_ptr<Collector>> collectors;

 private:
  std::uint32_t indexOf(const std::shared_ptr<const Desc>& desc) {
    if (desc.get() == lastDesc_) return lastDescIndex_;
    auto it = std::find(descs_.begin(), descs_.end(), desc);
    if (it == descs_.end()) it = descs_.insert(descs_.end(), desc);
    lastDesc_ = desc.get();
    lastDescIndex_ = static_cast<std::uint32_t>(it - descs_.begin());
    return lastDescIndex_;
  }

  std::span<const std::string_view> valuesOf(const Pending& p) const {
    return {values_.data() + p.firstValue, p.desc->VariableLabels().size()};
  }

  // Orders samples of one name by their label values in label-name order.
  // Samples of one name normally share a descriptor; for those that do not,
  // fewer labels come first and the label names break ties, so identical
  // label sets end up side by side.
  int compareLabels(const Pending& a, const Pending& b) const {
    if (a.desc == b.desc && a.plainKey && b.plainKey) return compareBytes(a.key, b.key);
    auto va = valuesOf(a);
    auto vb = valuesOf(b);
    if (va.size() != vb.size()) return va.size() < vb.size() ? -1 : 1;
    for (std::size_t k = 0; k < va.size(); ++k) {
      if (int c = compareBytes(va[k], vb[k]); c != 0) return c;
    }
    if (a.desc == b.desc) return 0;
    const auto& na = a.desc->SortedLabelNames();
    const auto& nb = b.desc->SortedLabelNames();
    for (std::size_t k = 0; k < na.size(); ++k) {
      if (int c = compareBytes(na[k], nb[k]); c != 0) return c;
    }
    return 0;
  }

  // name{a="x",b="y"}, as the sample would be written.
  std::string describe(const Pending& p) const {
    std::string out = p.desc->FqName();
    const auto& names = p.desc->SortedLabelNames();
    auto values = valuesOf(p);
    if (!names.empty()) {
      out += '{';
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (k > 0) out += ',';
        out += names[k];
        out += "=\"";
        detail::AppendEscapedLabelValue(out, values[k]);
        out += '"';
      }
      out += '}';
    }
    return out;
  }

  // Whether the values, in declared order, are those of p; order is its
  // descriptor's sorted label order.
  [[gnu::always_inline]] bool sameLabels(const Pending& p, const std::vector<std::size_t>& order,
                                         std::span<const std::string_view> labelValues) const {
    if (labelValues.size() != order.size()) return false;
    if (!p.plainKey) {
      auto stored = valuesOf(p);
      for (std::size_t k = 0; k < order.size(); ++k) {
        if (!sameBytes(stored[k], labelValues[order[k]])) return false;
      }
      return true;
    }
    // The key alone, without the views into it: its values hold no NUL, so
    // its NULs end them and only equal values can match it.
    std::string_view key = p.key;
    for (std::size_t i : order) {
      std::string_view v = labelValues[i];
      if (key.size() <= v.size() || key[v.size()] != '\0' || !sameBytes(key.substr(0, v.size()), v)) return false;
      key.remove_prefix(v.size() + 1);
    }
    return key.empty();
  }

  void forgetUnrepeated();
  void regroup();
  void rankNames();
  void sortItems();
  void radixSortByRankAndHead(std::size_t ranks);

  // Below this many samples a comparison sort is as fast.
  static constexpr std::size_t kRadixSortFrom = 256;

  std::vector<std::shared_ptr<const Desc>> descs_;  // keep the descriptors alive for the views into them
  std::vector<std::shared_ptr<const Desc>> previousDescs_;
  // The last gathering is finished and pending_ still holds its samples.
  bool finished_ = false;
  bool repeating_ = false;
  std::size_t repeated_ = 0;  // samples of this gathering that repeated the last one's, from the first on
  std::uint64_t layoutVersion_ = 0;
  const Desc* lastDesc_ = nullptr;
  std::uint32_t lastDescIndex_ = 0;
  std::vector<Pending> pending_;
  std::vector<std::string_view> values_;
  std::vector<std::string_view> views_;
  std::vector<std::string> problems_;
  // Scratch space of Finish.
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> rankOf_;
  std::vector<std::size_t> shared_;
  std::vector<std::string_view> firstKeys_;
  std::vector<bool> byKey_;  // per rank: one descriptor, no NUL in any value
  std::vector<const Desc*> rankDesc_;
  std::vector<SortItem> items_;
  std::vector<SortItem> spare_;
  std::vector<std::uint32_t> counts_;
  ByteArena arena_;
  std::vector<Sample> samples_;
  std::vector<std::uint32_t> sampleSource_;  // of each sample, its place in pending_
  std::vector<Family> families_;
  std::vector<std::string> groupProblems_;  // what regroup found
};

// Drops what the last gathering collected past the samples repeated so far;
// those stay as if collected anew, and the rest is collected afresh.
void SampleStore::forgetUnrepeated() {
  repeating_ = false;
  finished_ = false;
  if (repeated_ < pending_.size()) {
    values_.resize(pending_[repeated_].firstValue);
    pending_.resize(repeated_);
  }
  arena_.Clear();
  for (const Pending& p : pending_) arena_.Allocate(p.key.size());
  previousDescs_.swap(descs_);
  descs_.clear();
  lastDesc_ = nullptr;
  for (Pending& p : pending_) {
    p.rank = indexOf(*std::find_if(previousDescs_.begin(), previousDescs_.end(),
                                   [&p](const std::shared_ptr<const Desc>& d) { return d.get() == p.desc; }));
  }
  previousDescs_.clear();
}

// Replaces each sample's descriptor index by the rank of its name: equal
// names, equal ranks.
void SampleStore::rankNames() {
  order_.resize(descs_.size());
  for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
  std::sort(order_.begin(), order_.end(),
            [this](std::uint32_t a, std::uint32_t b) { return descs_[a]->FqName() < descs_[b]->FqName(); });
  rankOf_.resize(descs_.size());
  std::uint32_t rank = 0;
  for (std::size_t k = 0; k < order_.size(); ++k) {
    if (k > 0 && descs_[order_[k]]->FqName() != descs_[order_[k - 1]]->FqName()) ++rank;
    rankOf_[order_[k]] = rank;
  }
  for (Pending& p : pending_) p.rank = rankOf_[p.rank];
}

// Sorts once, by name, then label values, then collection order. What all
// keys of a name share decides nothing; the sixteen bytes after it decide
// nearly everything, so those are what the sort compares.
void SampleStore::sortItems() {
  std::size_t ranks = descs_.empty() ? 0 : *std::max_element(rankOf_.begin(), rankOf_.end()) + 1;
  shared_.assign(ranks, std::string_view::npos);
  firstKeys_.assign(ranks, {});
  byKey_.assign(ranks, true);
  std::vector<const Desc*>& descOfRank = rankDesc_;
  descOfRank.assign(ranks, nullptr);
  for (const Pending& p : pending_) {
    if (descOfRank[p.rank] == nullptr) descOfRank[p.rank] = p.desc;
    if (descOfRank[p.rank] != p.desc || !p.plainKey) byKey_[p.rank] = false;
    std::size_t& n = shared_[p.rank];
    if (n == std::string_view::npos) {
      n = p.key.size();
      firstKeys_[p.rank] = p.key;
      continue;
    }
    std::string_view first = firstKeys_[p.rank];
    std::size_t limit = std::min(n, p.key.size());
    std::size_t k = 0;
    while (k < limit && first[k] == p.key[k]) ++k;
    n = k;
  }
  items_.resize(pending_.size());
  for (std::uint32_t i = 0; i < pending_.size(); ++i) {
    const Pending& p = pending_[i];
    std::string_view rest = p.key.substr(byKey_[p.rank] ? shared_[p.rank] : p.key.size());
    items_[i] = SortItem{headOf(rest), headOf(rest.substr(std::min<std::size_t>(rest.size(), 8))), p.rank, i};
  }
  auto less = [this](const SortItem& a, const SortItem& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.head != b.head) return a.head < b.head;
    if (a.next != b.next) return a.next < b.next;
    int c = compareLabels(pending_[a.pos], pending_[b.pos]);
    return c != 0 ? c < 0 : a.pos < b.pos;
  };
  if (items_.size() < kRadixSortFrom) {
    std::sort(items_.begin(), items_.end(), less);
    return;
  }
  radixSortByRankAndHead(ranks);
  // What the heads leave equal, the full order decides; such runs are short.
  for (auto it = items_.begin(); it != items_.end();) {
    auto end = it + 1;
    while (end != items_.end() && end->rank == it->rank && end->head == it->head) ++end;
    if (end - it > 1) std::sort(it, end, less);
    it = end;
  }
}

// A stable sort by head, a byte at a time from the last, then by rank. Bytes
// that every head shares are skipped. Ties keep their collection order.
void SampleStore::radixSortByRankAndHead(std::size_t ranks) {
  // Every byte's counts in one pass over the items.
  counts_.assign(8 * 256 + ranks, 0);
  std::uint32_t* byteCounts = counts_.data();
  std::uint32_t* rankCounts = counts_.data() + 8 * 256;
  for (const SortItem& item : items_) {
    for (unsigned b = 0; b < 8; ++b) ++byteCounts[b * 256 + ((item.head >> (8 * b)) & 0xFF)];
    ++rankCounts[item.rank];
  }
  spare_.resize(items_.size());
  SortItem* from = items_.data();
  SortItem* to = spare_.data();
  auto pass = [&](std::uint32_t* counts, std::size_t buckets, auto bucketOf) {
    // A byte all items share leaves the order as it is.
    if (counts[bucketOf(from[0])] == items_.size()) return;
    std::uint32_t sum = 0;
    for (std::size_t b = 0; b < buckets; ++b) sum += std::exchange(counts[b], sum);
    for (std::size_t i = 0; i < items_.size(); ++i) to[counts[bucketOf(from[i])]++] = from[i];
    std::swap(from, to);
  };
  for (unsigned b = 0; b < 8; ++b) {
    pass(byteCounts + b * 256, 256,
         [b](const SortItem& item) { return static_cast<std::size_t>((item.head >> (8 * b)) & 0xFF); });
  }
  pass(rankCounts, ranks, [](const SortItem& item) { return static_cast<std::size_t>(item.rank); });
  if (from != items_.data()) items_.swap(spare_);
}

// Sorts, checks and groups what this gathering collected.
void SampleStore::regroup() {
  families_.clear();
  samples_.clear();
  sampleSource_.clear();
  groupProblems_.clear();
  rankNames();
  sortItems();

  samples_.reserve(pending_.size());
  for (auto it = items_.begin(); it != items_.end();) {
    auto end = std::find_if(it, items_.end(), [&](const SortItem& i) { return i.rank != it->rank; });
    // The sample collected first under the name sets help and type.
    const Pending& first =
        pending_[std::min_element(it, end, [](const SortItem& a, const SortItem& b) { return a.pos < b.pos; })->pos];
    Family& family = families_.emplace_back();
    family.name = first.desc->FqName();
    family.help = first.desc->Help();
    family.type = first.type;
    std::size_t begin = samples_.size();
    const Pending* kept = nullptr;
    const SortItem* keptItem = nullptr;
    for (; it != end; ++it) {
      const Pending& m = pending_[it->pos];
      if (m.desc != first.desc && m.desc->Help() != family.help) {
        groupProblems_.push_back("collected metric " + describe(m) + " has help " + detail::Quote(m.desc->Help()) +
                                 " but its family has help " + detail::Quote(family.help));
      } else if (m.type != family.type) {
        groupProblems_.push_back("collected metric " + describe(m) + " has type " +
                                 std::string(detail::TypeWord(m.type)) + " but its family has type " +
                                 std::string(detail::TypeWord(family.type)));
      } else if (kept != nullptr && keptItem->head == it->head && keptItem->next == it->next &&
                 compareLabels(*kept, m) == 0) {
        // Sorted, equal label sets sit side by side; the first collected
        // stays. Heads that differ come from label values that differ.
        groupProblems_.push_back("collected metric " + describe(m) +
                                 " was collected before with the same name and label values");
      } else {
        samples_.push_back(Sample{m.desc, valuesOf(m), m.type, m.value});
        sampleSource_.push_back(it->pos);
        kept = &m;
        keptItem = &*it;
      }
    }
    family.samples = std::span<const Sample>(samples_.data() + begin, samples_.size() - begin);
  }
}

void SampleStore::Finish(GatherResult& result) {
  if (repeating_ && repeated_ < pending_.size()) forgetUnrepeated();
  if (repeating_) {
    // Every sample repeated the last gathering's, in the same order: so do
    // the sort, the checks and the families; only the values are new.
    for (std::size_t k = 0; k < samples_.size(); ++k) samples_[k].value = pending_[sampleSource_[k]].value;
  } else {
    regroup();
    // The sort's space is needed again only when the layout changes: a host
    // with many series does not keep it, once per scrape in flight, between.
    if (items_.size() >= kRadixSortFrom) {
      std::vector<SortItem>().swap(items_);
      std::vector<SortItem>().swap(spare_);
    }
    static std::atomic<std::uint64_t> layouts{0};
    layoutVersion_ = ++layouts;
    finished_ = true;
  }
  result.families.assign(families_.begin(), families_.end());
  problems_.insert(problems_.end(), groupProblems_.begin(), groupProblems_.end());
  result.err = problems_.empty() ? errors::Error() : joinProblems(problems_);
}


}  // namespace detail

errors::Error MetricSink::Put(const std::shared_ptr<const Desc>& desc, ValueType type, double value,
                              std::span<const std::string_view> labelValues) const {
  if (!desc) return errors::Error("constant metric without a descriptor");
  if (store_ != nullptr && store_->Repeat(desc.get(), type, value, labelValues)) return {};
  return putNew(desc, type, value, labelValues);
}

void MetricSink::PutEach(const std::shared_ptr<const Desc>& desc, ValueType type, std::span<const Row> rows) const {
  if (!desc) return;
  while (!rows.empty()) {
    if (store_ != nullptr) rows = rows.subspan(store_->Repeat(desc.get(), type, rows));
    if (rows.empty()) return;
    (void)putNew(desc, type, rows.front().value, rows.front().labelValues);
    rows = rows.subspan(1);
  }
}

errors::Error MetricSink::putNew(const std::shared_ptr<const Desc>& desc, ValueType type, double value,
                                 std::span<const std::string_view> labelValues) const {
  bool hasNul = false;
  if (std::string problem = checkLabelValues(*desc, labelValues, hasNul); !problem.empty()) {
    return errors::Error(std::move(problem));
  }
  if (store_ != nullptr) {
    store_->Add(desc, type, value, labelValues, hasNul);
  } else {
    fn_(Metric{desc, std::vector<std::string>(labelValues.begin(), labelValues.end()), type, value});
  }
  return {};
}

void MetricSink::operator()(Metric&& metric) const {
  if (store_ != nullptr) {
    store_->AddMetric(std::move(metric));
  } else {
    fn_(std::move(metric));
  }
}

GatherResult::GatherResult() = default;
GatherResult::~GatherResult() = default;
GatherResult::GatherResult(GatherResult&&) noexcept = default;
GatherResult& GatherResult::operator=(GatherResult&&) noexcept = default;

detail::SampleStore& GatherResult::Restart() {
  if (!store_) store_ = std::make_unique<detail::SampleStore>();
  store_->Restart();
  families.clear();
  err = {};
  return *store_;
}

void GatherResult::Finish() { store_->Finish(*this); }

std::uint64_t GatherResult::LayoutVersion() const { return store_ ? store_->LayoutVersion() : 0; }

GatherResult GatherMetrics(std::vector<Metric> metrics) {
  GatherResult result;
  MetricSink sink(result.Restart());
  for (Metric& m : metrics) sink(std::move(m));
  result.Finish();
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
      if (k->Help() != d->Help() || k->SortedLabelNames() != d->SortedLabelNames()) {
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

void Registry::GatherInto(GatherResult& into) const {
  detail::SampleStore& store = into.Restart();
  {
    std::lock_guard lock(mu_);
    store.collectors.assign(collectors_.begin(), collectors_.end());
  }
  const MetricSink sink(store);
  for (const auto& c : store.collectors) c->Collect(sink);
  store.collectors.clear();
  into.Finish();
}

}  // namespace prom
