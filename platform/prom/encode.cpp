// The protocol-buffer forms of the MetricFamily messages, written straight
// from the gathered families: the delimited wire format (what some scrapers
// ask for by default) and the two text forms (debugging aids). Linking the
// protobuf library for them would cost more resident memory than the rest of
// the service.

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "platform/prom/exposition.h"

namespace prom {
namespace {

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

// k counts in label-name order.
std::size_t labelPairSize(const Sample& s, std::size_t k) {
  return fieldSize(s.desc->SortedLabelNames()[k].size()) + fieldSize(s.labelValues[k].size());
}

std::size_t metricSize(const Sample& s) {
  std::size_t n = fieldSize(kValueMessageSize);
  for (std::size_t k = 0; k < s.labelValues.size(); ++k) n += fieldSize(labelPairSize(s, k));
  return n;
}

std::size_t familySize(const Family& f) {
  std::size_t n = fieldSize(f.name.size()) + fieldSize(f.help.size()) + 2;
  for (const Sample& s : f.samples) n += fieldSize(metricSize(s));
  return n;
}

// The MetricType enum of the data model: its number and its name.
struct WireType {
  char number;
  std::string_view name;
};

WireType wireType(ValueType t) {
  switch (t) {
    case ValueType::Counter: return {0, "COUNTER"};
    case ValueType::Gauge: return {1, "GAUGE"};
    case ValueType::Untyped: break;
  }
  return {3, "UNTYPED"};
}

// The field of the Metric message that holds the value.
std::string_view valueFieldName(ValueType t) {
  switch (t) {
    case ValueType::Counter: return "counter";
    case ValueType::Gauge: return "gauge";
    case ValueType::Untyped: break;
  }
  return "untyped";
}

// Each family as a MetricFamily message preceded by its length as a varint,
// the fields in field-number order as every protobuf encoder writes them.
void appendDelimited(std::string& out, std::span<const Family> families) {
  std::size_t total = 0;
  for (const Family& f : families) {
    if (!f.samples.empty()) total += 10 + familySize(f);
  }
  std::size_t base = out.size();
  out.resize(base + total);
  char* p = out.data() + base;
  for (const Family& f : families) {
    if (f.samples.empty()) continue;
    p = putVarint(p, familySize(f));
    p = putBytesField(p, kFamilyName, f.name);
    p = putBytesField(p, kFamilyHelp, f.help);
    *p++ = kFamilyType;
    *p++ = wireType(f.type).number;
    const char valueTag = f.type == ValueType::Gauge     ? kMetricGauge
                          : f.type == ValueType::Counter ? kMetricCounter
                                                         : kMetricUntyped;
    for (const Sample& s : f.samples) {
      *p++ = kFamilyMetric;
      p = putVarint(p, metricSize(s));
      const auto& names = s.desc->SortedLabelNames();
      for (std::size_t k = 0; k < names.size(); ++k) {
        *p++ = kMetricLabel;
        p = putVarint(p, labelPairSize(s, k));
        p = putBytesField(p, kLabelName, names[k]);
        p = putBytesField(p, kLabelValue, s.labelValues[k]);
      }
      *p++ = valueTag;
      *p++ = static_cast<char>(kValueMessageSize);
      *p++ = kValue;
      p = putDouble(p, s.value);
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

// The text forms are kept byte for byte as the protobuf library's TextFormat
// printer writes them (with UTF-8 left unescaped), so that tools comparing
// or parsing them see no change. Fields come in field-number order; the
// multi-line form indents nested messages by two spaces, the single-line
// form follows every field and brace with one space.
class TextPrinter {
 public:
  TextPrinter(std::string& out, bool singleLine) : out_(out), singleLine_(singleLine) {}

  void String(std::string_view name, std::string_view value) {
    begin(name);
    out_ += '"';
    appendEscaped(value);
    out_ += '"';
    end();
  }

  void Word(std::string_view name, std::string_view word) {
    begin(name);
    out_ += word;
    end();
  }

  void Double(std::string_view name, double value) {
    begin(name);
    appendDouble(value);
    end();
  }

  void Open(std::string_view name) {
    indent();
    out_ += name;
    out_ += " {";
    end();
    depth_ += 2;
  }

  void Close() {
    depth_ -= 2;
    indent();
    out_ += '}';
    end();
  }

 private:
  void indent() {
    if (!singleLine_) out_.append(depth_, ' ');
  }

  void begin(std::string_view name) {
    indent();
    out_ += name;
    out_ += ": ";
  }

  void end() { out_ += singleLine_ ? ' ' : '\n'; }

  // C escapes for the usual six characters, three octal digits for the other
  // bytes below 0x20 and for 0x7F; bytes from 0x80 up go out as they are.
  void appendEscaped(std::string_view s) {
    for (char c : s) {
      switch (c) {
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '"': out_ += "\\\""; break;
        case '\'': out_ += "\\'"; break;
        case '\\': out_ += "\\\\"; break;
        default: {
          auto b = static_cast<unsigned char>(c);
          if (b < 0x20 || b == 0x7F) {
            const char octal[] = {'\\', static_cast<char>('0' + (b >> 6)), static_cast<char>('0' + ((b >> 3) & 7)),
                                  static_cast<char>('0' + (b & 7))};
            out_.append(octal, sizeof octal);
          } else {
            out_ += c;
          }
        }
      }
    }
  }

  // Fifteen significant digits when they read back as the same value,
  // seventeen otherwise, in printf's %g form ("1200000000", "1e+19",
  // "0.33333333333333331"); "inf", "-inf" and "nan" whatever its sign.
  void appendDouble(double v) {
    if (std::isnan(v)) {
      out_ += "nan";
      return;
    }
    if (std::isinf(v)) {
      out_ += v > 0 ? "inf" : "-inf";
      return;
    }
    char buf[32];  // "-2.2250738585072014e-308" is 24
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    double back = 0;
    auto parsed = std::from_chars(buf, res.ptr, back);
    if (parsed.ec != std::errc() || back != v) {
      res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    }
    out_.append(buf, res.ptr);
  }

  std::string& out_;
  bool singleLine_;
  std::size_t depth_ = 0;
};

void appendProtoText(std::string& out, std::span<const Family> families, bool singleLine) {
  TextPrinter printer(out, singleLine);
  for (const Family& f : families) {
    if (f.samples.empty()) continue;
    printer.String("name", f.name);
    printer.String("help", f.help);
    printer.Word("type", wireType(f.type).name);
    const std::string_view valueField = valueFieldName(f.type);
    for (const Sample& s : f.samples) {
      printer.Open("metric");
      const auto& names = s.desc->SortedLabelNames();
      for (std::size_t k = 0; k < names.size(); ++k) {
        printer.Open("label");
        printer.String("name", names[k]);
        printer.String("value", s.labelValues[k]);
        printer.Close();
      }
      printer.Open(valueField);
      printer.Double("value", s.value);
      printer.Close();
      printer.Close();
    }
    // One message per family, each followed by a line feed.
    out += '\n';
  }
}

}  // namespace

void Encode(std::string& out, Format format, std::span<const Family> families) {
  switch (format) {
    case Format::Text: AppendText(out, families); break;
    case Format::ProtoDelimited: appendDelimited(out, families); break;
    case Format::ProtoText: appendProtoText(out, families, false); break;
    case Format::ProtoCompactText: appendProtoText(out, families, true); break;
    case Format::OpenMetrics:
    case Format::OpenMetricsDraft: AppendOpenMetrics(out, families); break;
  }
}

}  // namespace prom
