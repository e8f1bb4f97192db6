// The text exposition format 0.0.4 and OpenMetrics text, written straight
// from the gathered families into the caller's buffer.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/prom/detail.h"
#include "platform/prom/exposition.h"

namespace prom {
namespace {

// The body is written through a raw pointer into space reserved up front
// from an upper bound of its size: no capacity check per piece.
char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Escapes line feeds and backslashes, and double quotes when asked to (label
// values, not help texts). At most twice the input's length.
char* putEscaped(char* p, std::string_view s, bool quotes) {
  for (char c : s) {
    switch (c) {
      case '\n': *p++ = '\\'; *p++ = 'n'; break;
      case '\\': *p++ = '\\'; *p++ = '\\'; break;
      case '"':
        if (quotes) *p++ = '\\';
        *p++ = c;
        break;
      default: *p++ = c;
    }
  }
  return p;
}

// Longer than any number putFloat writes ("-2.2250738585072014e-308" is 24).
constexpr std::size_t kMaxFloatText = 32;

// v integral, 0 < |v| < 2^53: the text putFloat writes for it, without the
// round trip through the scientific form.
char* putIntegral(char* p, double v) {
  if (v < 0) *p++ = '-';
  // The digits go straight where they belong: copied from a buffer just
  // written a byte or two at a time, they would wait for those stores.
  // The caller's room (kMaxFloatText) holds them (20 at most) and their
  // exponent.
  auto u = static_cast<std::uint64_t>(std::fabs(v));
  if (u < 1000000) return std::to_chars(p, p + 20, u).ptr;
  // d.ddde+XX: the digits one place right, the first moved before the point.
  char* end = std::to_chars(p + 1, p + 21, u).ptr;
  auto exponent = static_cast<std::size_t>(end - p - 2);
  p[0] = p[1];
  p[1] = '.';
  while (end[-1] == '0') --end;
  if (end == p + 2) end = p + 1;  // no digit after the point: no point
  // 7 to 16 digits: exponents 6 to 15, always two digits.
  *end++ = 'e';
  *end++ = '+';
  *end++ = static_cast<char>('0' + exponent / 10);
  *end++ = static_cast<char>('0' + exponent % 10);
  return end;
}

char* putFloat(char* p, double v) {
  // -0 compares equal to 0 and is written "0" too.
  if (v == 0) return put(p, "0");
  if (v == 1) return put(p, "1");
  if (std::isnan(v)) return put(p, "NaN");
  if (std::isinf(v)) return put(p, v > 0 ? "+Inf" : "-Inf");

  // Counters and gauges of bytes are integral: their shortest round-trip
  // digits are the integer's own digits without trailing zeros, below 2^53
  // where every integer is exact and its neighbours a whole unit away.
  if (std::fabs(v) < 0x1p53 && v == std::trunc(v)) return putIntegral(p, v);

  // The shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)dd[d].
  char sci[kMaxFloatText];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* e = std::find(sci, res.ptr, 'e');
  int exponent = 0;
  std::from_chars(e + 2, res.ptr, exponent);
  if (e[1] == '-') exponent = -exponent;
  if (exponent < -4 || exponent >= 6) return put(p, std::string_view(sci, static_cast<std::size_t>(res.ptr - sci)));

  const char* mantissa = sci;
  if (*mantissa == '-') *p++ = *mantissa++;
  char digits[kMaxFloatText];
  std::size_t n = 0;
  for (const char* c = mantissa; c < e; ++c) {
    if (*c != '.') digits[n++] = *c;
  }
  if (exponent >= 0) {
    auto intLen = static_cast<std::size_t>(exponent) + 1;
    if (n <= intLen) {
      p = put(p, std::string_view(digits, n));
      std::memset(p, '0', intLen - n);
      return p + (intLen - n);
    }
    p = put(p, std::string_view(digits, intLen));
    *p++ = '.';
    return put(p, std::string_view(digits + intLen, n - intLen));
  }
  p = put(p, "0.");
  auto zeros = static_cast<std::size_t>(-exponent - 1);
  std::memset(p, '0', zeros);
  return put(p + zeros, std::string_view(digits, n));
}

std::size_t headerBound(const Family& f) { return 2 * (f.name.size() + 8) + 2 * f.help.size() + 16; }

std::size_t sampleBound(const Family& f, const Sample& s) {
  std::size_t n = f.name.size() + 3 + kMaxFloatText;
  const auto& names = s.desc->SortedLabelNames();
  for (std::size_t k = 0; k < names.size(); ++k) n += names[k].size() + 2 * s.labelValues[k].size() + 4;
  return n;
}

// Where the text goes: the string is sized (and so zero-filled) a step at a
// time, just ahead of the writing. Sizing it once to a bound of the whole
// body would fill a large body's memory twice, the second time after the
// first has left the cache. No step is larger than the bound of what comes
// next: a small body keeps a small buffer, which the connection then keeps.
class Cursor {
 public:
  explicit Cursor(std::string& out) : out_(out) { p = end_ = out.data() + out.size(); }
  // Room for n more bytes at p.
  void Ensure(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p) >= n) return;
    auto used = static_cast<std::size_t>(p - out_.data());
    out_.resize(used + n);
    p = out_.data() + used;
    end_ = out_.data() + out_.size();
  }
  void Finish() { out_.resize(static_cast<std::size_t>(p - out_.data())); }

  char* p;

 private:
  std::string& out_;
  char* end_;
};

// Samples whose room is made at once: the bound of each is worked out once.
constexpr std::size_t kSamplesPerStep = 64;

}  // namespace

namespace detail {

void AppendEscapedLabelValue(std::string& out, std::string_view v) {
  std::size_t base = out.size();
  out.resize(base + 2 * v.size());
  char* end = putEscaped(out.data() + base, v, true);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace detail

void AppendFloat(std::string& out, double v) {
  char buf[kMaxFloatText];
  out.append(buf, static_cast<std::size_t>(putFloat(buf, v) - buf));
}

namespace {

enum class Dialect { Prometheus, OpenMetrics };

constexpr std::string_view kTotal = "_total";

// The base units a family name may end in, after an underscore; "# UNIT"
// names the one it does.
constexpr std::string_view kUnitSuffixes[] = {"_seconds", "_bytes", "_joules",  "_grams",  "_meters",
                                              "_ratio",   "_volts", "_amperes", "_celsius"};

// How an OpenMetrics family is announced, and what its samples' names add
// to the family's own.
struct OpenMetricsFamily {
  std::string_view name;  // in the HELP, TYPE and UNIT lines
  std::string_view type;
  std::string_view unit;          // empty: no UNIT line
  std::string_view sampleSuffix;  // "_total" for a counter named without it
};

OpenMetricsFamily openMetricsFamily(const Family& f) {
  OpenMetricsFamily om{f.name, "unknown", {}, {}};
  const bool endsInTotal = f.name.size() > kTotal.size() && f.name.ends_with(kTotal);
  switch (f.type) {
    case ValueType::Counter:
      om.type = "counter";
      if (endsInTotal) {
        om.name.remove_suffix(kTotal.size());
      } else {
        om.sampleSuffix = kTotal;
      }
      break;
    case ValueType::Gauge:
      // A gauge's samples are named as its family: one ending in "_total"
      // would read as a counter's. Unknown claims nothing and keeps them.
      if (!endsInTotal) om.type = "gauge";
      break;
    case ValueType::Untyped: break;
  }
  for (std::string_view suffix : kUnitSuffixes) {
    if (om.name.size() > suffix.size() && om.name.ends_with(suffix)) {
      om.unit = suffix.substr(1);
      break;
    }
  }
  return om;
}

// The HELP and TYPE lines of the text format 0.0.4.
char* putPrometheusHeader(char* p, const Family& f) {
  p = put(p, "# HELP ");
  p = put(p, f.name);
  *p++ = ' ';
  p = putEscaped(p, f.help, false);
  p = put(p, "\n# TYPE ");
  p = put(p, f.name);
  *p++ = ' ';
  p = put(p, detail::TypeWord(f.type));
  *p++ = '\n';
  return p;
}

char* putOpenMetricsHeader(char* p, const Family& f, const OpenMetricsFamily& om) {
  p = put(p, "# HELP ");
  p = put(p, om.name);
  *p++ = ' ';
  p = putEscaped(p, f.help, true);
  p = put(p, "\n# TYPE ");
  p = put(p, om.name);
  *p++ = ' ';
  p = put(p, om.type);
  *p++ = '\n';
  if (!om.unit.empty()) {
    p = put(p, "# UNIT ");
    p = put(p, om.name);
    *p++ = ' ';
    p = put(p, om.unit);
    *p++ = '\n';
  }
  return p;
}

// Writes the families, each sample's value through putValue(p, sample),
// which returns where it stopped.
template <Dialect D, typename PutValue>
void writeText(Cursor& cursor, std::span<const Family> families, PutValue putValue) {
  constexpr bool openMetrics = D == Dialect::OpenMetrics;
  // Room for the UNIT line (the name once more, the unit) and for "_total"
  // after a counter's sample names.
  constexpr std::size_t extraHeader = openMetrics ? 2 * kTotal.size() + 32 : 0;
  constexpr std::size_t extraSample = openMetrics ? kTotal.size() : 0;
  for (const Family& f : families) {
    if (f.samples.empty()) continue;
    cursor.Ensure(headerBound(f) + (openMetrics ? f.name.size() : 0) + extraHeader);
    OpenMetricsFamily om;
    if constexpr (openMetrics) {
      om = openMetricsFamily(f);
      cursor.p = putOpenMetricsHeader(cursor.p, f, om);
    } else {
      cursor.p = putPrometheusHeader(cursor.p, f);
    }
    for (std::size_t i = 0; i < f.samples.size(); ++i) {
      if (i % kSamplesPerStep == 0) {
        std::size_t room = 0;
        for (const Sample& s : f.samples.subspan(i, std::min(kSamplesPerStep, f.samples.size() - i))) {
          room += sampleBound(f, s) + extraSample;
        }
        cursor.Ensure(room);
      }
      const Sample& s = f.samples[i];
      char* p = cursor.p;
      p = put(p, f.name);
      if constexpr (openMetrics) {
        if (!om.sampleSuffix.empty()) p = put(p, om.sampleSuffix);
      }
      const auto& names = s.desc->SortedLabelNames();
      if (!names.empty()) {
        char sep = '{';
        for (std::size_t k = 0; k < names.size(); ++k) {
          *p++ = sep;
          sep = ',';
          p = put(p, names[k]);
          *p++ = '=';
          *p++ = '"';
          p = putEscaped(p, s.labelValues[k], true);
          *p++ = '"';
        }
        *p++ = '}';
      }
      *p++ = ' ';
      p = putValue(p, s);
      *p++ = '\n';
      cursor.p = p;
    }
  }
  if constexpr (openMetrics) {
    cursor.Ensure(6);
    cursor.p = put(cursor.p, "# EOF\n");
  }
  cursor.Finish();
}

}  // namespace

void AppendText(std::string& out, std::span<const Family> families) {
  Cursor cursor(out);
  writeText<Dialect::Prometheus>(cursor, families, [](char* p, const Sample& s) { return putFloat(p, s.value); });
}

void AppendOpenMetrics(std::string& out, std::span<const Family> families) {
  Cursor cursor(out);
  writeText<Dialect::OpenMetrics>(cursor, families, [](char* p, const Sample& s) { return putFloat(p, s.value); });
}

const std::string& TextWriter::Write(const GatherResult& gathered) {
  if (layout_ != gathered.LayoutVersion() || layout_ == 0) {
    writeAfresh(gathered);
    return body_;
  }
  // Values whose text keeps its length are written over the old text. The
  // others wait until the text between them has moved by what the values
  // before it gained or lost: the body is changed where it lies, and a
  // large host's body is never held twice.
  resized_.clear();
  resizedText_.clear();
  std::uint32_t i = 0;
  char text[kMaxFloatText];
  for (const Family& f : gathered.families) {
    for (const Sample& s : f.samples) {
      WrittenValue& last = values_[i++];
      const auto bits = std::bit_cast<std::uint64_t>(s.value);
      if (last.bits == bits) continue;
      last.bits = bits;
      const auto size = static_cast<std::size_t>(putFloat(text, s.value) - text);
      if (size == last.size) {
        std::memcpy(body_.data() + last.at, text, size);
        continue;
      }
      resized_.push_back(ResizedValue{i - 1, static_cast<std::uint32_t>(resizedText_.size()),
                                      static_cast<std::uint8_t>(size)});
      resizedText_.append(text, size);
    }
  }
  if (!resized_.empty()) moveAround();
  return body_;
}

// The text after each resized value, up to the next one, moves by what the
// resized values up to it gained or lost in all. Runs that move towards
// the start are moved first, front to back, then those that move towards
// the end, back to front: as the runs keep their order, each one's new
// place then covers no text that has yet to move.
void TextWriter::moveAround() {
  const std::size_t oldSize = body_.size();
  auto gained = [this](const ResizedValue& r) {
    return static_cast<std::ptrdiff_t>(r.size) - static_cast<std::ptrdiff_t>(values_[r.index].size);
  };
  std::ptrdiff_t total = 0;
  for (const ResizedValue& r : resized_) total += gained(r);
  if (total > 0) body_.resize(oldSize + static_cast<std::size_t>(total));
  char* body = body_.data();
  // The run after resized_[k] and how far it moves.
  auto move = [&](std::size_t k, std::ptrdiff_t shift) {
    const WrittenValue& v = values_[resized_[k].index];
    const std::size_t from = v.at + v.size;
    const std::size_t to = k + 1 < resized_.size() ? values_[resized_[k + 1].index].at : oldSize;
    std::memmove(body + static_cast<std::ptrdiff_t>(from) + shift, body + from, to - from);
  };
  std::ptrdiff_t shift = 0;
  for (std::size_t k = 0; k < resized_.size(); ++k) {
    shift += gained(resized_[k]);
    if (shift < 0) move(k, shift);
  }
  for (std::size_t k = resized_.size(); k-- > 0;) {
    if (shift > 0) move(k, shift);
    shift -= gained(resized_[k]);
  }
  // Every value from the first resized one on moves; the resized ones are
  // written in their new places.
  std::size_t next = 0;
  for (std::uint32_t i = resized_.front().index; i < values_.size(); ++i) {
    WrittenValue& v = values_[i];
    v.at = static_cast<std::uint32_t>(static_cast<std::ptrdiff_t>(v.at) + shift);
    if (next < resized_.size() && resized_[next].index == i) {
      const ResizedValue& r = resized_[next++];
      std::memcpy(body + v.at, resizedText_.data() + r.textAt, r.size);
      shift += gained(r);
      v.size = r.size;
    }
  }
  if (total < 0) body_.resize(oldSize - static_cast<std::size_t>(-total));
}

void TextWriter::writeAfresh(const GatherResult& gathered) {
  body_.clear();
  values_.clear();
  Cursor cursor(body_);
  writeText<Dialect::Prometheus>(cursor, gathered.families, [this](char* p, const Sample& s) {
    char* end = putFloat(p, s.value);
    values_.push_back(WrittenValue{std::bit_cast<std::uint64_t>(s.value),
                                   static_cast<std::uint32_t>(p - body_.data()),
                                   static_cast<std::uint8_t>(end - p)});
    return end;
  });
  layout_ = gathered.LayoutVersion();
}

}  // namespace prom
