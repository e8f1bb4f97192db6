// The protocol-buffer forms. The delimited form is written straight to the
// wire format (it is what some scrapers ask for by default); the two text
// forms are debugging aids and go through the generated classes.

#include <google/protobuf/text_format.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/prom/exposition.h"
#include "platform/prom/metrics.pb.h"

namespace prom {
namespace {

namespace dto = io::prometheus::client;

// Field tags (field number << 3 | wire type) of the messages written here.
constexpr char kFamilyName = 0x0A, kFamilyHelp = 0x12, kFamilyType = 0x18, kFamilyMetric = 0x22;
constexpr char kMetricLabel = 0x0A, kMetricGauge = 0x12, kMetricCounter = 0x1A, kMetricUntyped = 0x2A;
constexpr char kLabelName = 0x0A, kLabelValue = 0x12;
constexpr char kValue = 0x09;
// A Gauge, Counter or Untyped message: its value as a fixed 64-bit field.
constexpr std::size_t kValueMessageSize = 1 + 8;

std::size_t varintSize(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// A length-delimited field with a one-byte tag.
std::size_t fieldSize(std::size_t length) { return 1 + varintSize(length) + length; }

char* putVarint(char* p, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<char>((v & 0x7F) | 0x80);
  *p++ = static_cast<char>(v);
  return p;
}

char* putBytesField(char* p, char tag, std::string_view bytes) {
  *p++ = tag;
  p = putVarint(p, bytes.size());
  std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

char* putDouble(char* p, double v) {
  auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i, bits >>= 8) *p++ = static_cast<char>(bits & 0xFF);
  return p;
}

std::size_t labelPairSize(const Metric& m, std::size_t i) {
  return fieldSize(m.desc->VariableLabels()[i].size()) + fieldSize(m.labelValues[i].size());
}

std::size_t metricSize(const Metric& m) {
  std::size_t n = fieldSize(kValueMessageSize);
  for (std::size_t i : m.desc->SortedLabelOrder()) n += fieldSize(labelPairSize(m, i));
  return n;
}

std::size_t familySize(const Family& f) {
  std::size_t n = fieldSize(f.name.size()) + fieldSize(f.help.size()) + 2;
  for (const Metric& m : f.metrics) n += fieldSize(metricSize(m));
  return n;
}

dto::MetricType wireType(ValueType t) {
  switch (t) {
    case ValueType::Counter: return dto::COUNTER;
    case ValueType::Gauge: return dto::GAUGE;
    case ValueType::Untyped: break;
  }
  return dto::UNTYPED;
}

// Each family as a MetricFamily message preceded by its length as a varint,
// the fields in field-number order as every protobuf encoder writes them.
void appendDelimited(std::string& out, std::span<const Family> families) {
  std::size_t total = 0;
  for (const Family& f : families) {
    if (!f.metrics.empty()) total += 10 + familySize(f);
  }
  std::size_t base = out.size();
  out.resize(base + total);
  char* p = out.data() + base;
  for (const Family& f : families) {
    if (f.metrics.empty()) continue;
    p = putVarint(p, familySize(f));
    p = putBytesField(p, kFamilyName, f.name);
    p = putBytesField(p, kFamilyHelp, f.help);
    *p++ = kFamilyType;
    *p++ = static_cast<char>(wireType(f.type));
    const char valueTag = f.type == ValueType::Gauge     ? kMetricGauge
                          : f.type == ValueType::Counter ? kMetricCounter
                                                         : kMetricUntyped;
    for (const Metric& m : f.metrics) {
      *p++ = kFamilyMetric;
      p = putVarint(p, metricSize(m));
      for (std::size_t i : m.desc->SortedLabelOrder()) {
        *p++ = kMetricLabel;
        p = putVarint(p, labelPairSize(m, i));
        p = putBytesField(p, kLabelName, m.desc->VariableLabels()[i]);
        p = putBytesField(p, kLabelValue, m.labelValues[i]);
      }
      *p++ = valueTag;
      *p++ = static_cast<char>(kValueMessageSize);
      *p++ = kValue;
      p = putDouble(p, m.value);
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

void toMessage(const Family& f, dto::MetricFamily& mf) {
  mf.Clear();
  mf.set_name(std::string(f.name));
  mf.set_help(std::string(f.help));
  mf.set_type(wireType(f.type));
  for (const Metric& m : f.metrics) {
    dto::Metric* pm = mf.add_metric();
    const auto& names = m.desc->VariableLabels();
    for (std::size_t i : m.desc->SortedLabelOrder()) {
      dto::LabelPair* lp = pm->add_label();
      lp->set_name(names[i]);
      lp->set_value(m.labelValues[i]);
    }
    switch (f.type) {
      case ValueType::Counter: pm->mutable_counter()->set_value(m.value); break;
      case ValueType::Gauge: pm->mutable_gauge()->set_value(m.value); break;
      case ValueType::Untyped: pm->mutable_untyped()->set_value(m.value); break;
    }
  }
}

}  // namespace

bool Encode(std::string& out, Format format, std::span<const Family> families) {
  switch (format) {
    case Format::Text: AppendText(out, families); return true;
    case Format::ProtoDelimited: appendDelimited(out, families); return true;
    case Format::ProtoText:
    case Format::ProtoCompactText: break;
  }
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(format == Format::ProtoCompactText);
  printer.SetUseUtf8StringEscaping(true);
  dto::MetricFamily mf;
  std::string text;
  for (const Family& f : families) {
    if (f.metrics.empty()) continue;
    toMessage(f, mf);
    if (!printer.PrintToString(mf, &text)) return false;
    out += text;
    out += '\n';
  }
  return true;
}

}  // namespace prom
