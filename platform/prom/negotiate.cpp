// Format and compression negotiation. Header values come from the client
// and may be anything: parsing never allocates, never fails and takes time
// linear in the header's length.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>

#include "platform/prom/exposition.h"
#include "platform/text/text.h"

namespace prom {
namespace {

constexpr std::string_view kWhitespace = " \t";

std::string_view trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(kWhitespace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kWhitespace) - b + 1);
}

// ASCII case-insensitive, as header tokens compare.
bool equalFold(std::string_view a, std::string_view b) {
  return text::EqualFold(a, b);
}

// A quality that is not a number between 0 and 1 counts as 0: the client
// said something we cannot read, so the entry is never preferred.
double parseQuality(std::string_view v) {
  double q = 0;
  const char* end = v.data() + v.size();
  auto res = std::from_chars(v.data(), end, q, std::chars_format::fixed);
  if (res.ec != std::errc() || res.ptr != end || !std::isfinite(q)) return 0;
  return std::clamp(q, 0.0, 1.0);
}

// Calls fn(entry, index) for each non-blank comma-separated entry.
template <typename Fn>
void forEachEntry(std::string_view header, Fn&& fn) {
  std::size_t index = 0;
  while (true) {
    std::size_t comma = header.find(',');
    std::string_view entry = trim(header.substr(0, comma));
    if (!entry.empty()) fn(entry, index++);
    if (comma == std::string_view::npos) return;
    header.remove_prefix(comma + 1);
  }
}

// Calls fn(name, value) for each ";name=value" parameter after the first
// ";" of entry, values unquoted; returns the part before it, trimmed.
template <typename Fn>
std::string_view splitParams(std::string_view entry, Fn&& fn) {
  std::size_t semi = entry.find(';');
  std::string_view head = trim(entry.substr(0, semi));
  while (semi != std::string_view::npos) {
    entry.remove_prefix(semi + 1);
    semi = entry.find(';');
    std::string_view param = entry.substr(0, semi);
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim(param.substr(0, eq));
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    fn(name, value);
  }
  return head;
}

struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  double q = 1;
  std::string_view proto;
  std::string_view encoding;
  std::string_view version;
  std::string_view escaping;  // a known scheme as static text, or empty
};

constexpr std::array<std::string_view, 4> kEscapingSchemes = {"allow-utf-8", "underscores", "dots", "values"};

MediaRange parseMediaRange(std::string_view entry) {
  MediaRange r;
  std::string_view head = splitParams(entry, [&r](std::string_view name, std::string_view value) {
    // A repeated parameter: the last one counts.
    if (equalFold(name, "q")) {
      r.q = parseQuality(value);
    } else if (equalFold(name, "proto")) {
      r.proto = value;
    } else if (equalFold(name, "encoding")) {
      r.encoding = value;
    } else if (equalFold(name, "version")) {
      r.version = value;
    } else if (equalFold(name, "escaping")) {
      auto known = std::find(kEscapingSchemes.begin(), kEscapingSchemes.end(), value);
      if (known != kEscapingSchemes.end()) r.escaping = *known;
    }
  });
  std::size_t slash = head.find('/');
  r.type = trim(head.substr(0, slash));
  if (slash != std::string_view::npos) r.subtype = trim(head.substr(slash + 1));
  return r;
}

std::optional<Format> formatFor(const MediaRange& r, bool offerOpenMetrics) {
  if (equalFold(r.type, "application") && equalFold(r.subtype, "vnd.google.protobuf") &&
      r.proto == "io.prometheus.client.MetricFamily") {
    if (r.encoding == "delimited") return Format::ProtoDelimited;
    if (r.encoding == "text") return Format::ProtoText;
    if (r.encoding == "compact-text") return Format::ProtoCompactText;
  }
  if (equalFold(r.type, "text") && equalFold(r.subtype, "plain") && (r.version.empty() || r.version == "0.0.4")) {
    return Format::Text;
  }
  if (offerOpenMetrics && equalFold(r.type, "application") && equalFold(r.subtype, "openmetrics-text")) {
    if (r.version.empty() || r.version == "1.0.0") return Format::OpenMetrics;
    if (r.version == "0.0.1") return Format::OpenMetricsDraft;
  }
  return std::nullopt;
}

}  // namespace

NegotiatedFormat NegotiateFormat(std::string_view accept, bool offerOpenMetrics) {
  // Examining the entries in order of preference (quality descending, header
  // order for ties) is done without sorting them: the deciding entry is the
  // first of the highest quality among those that match, and the entries
  // examined are those that would sort before it.
  bool decided = false;
  double decidingQ = 0;
  std::size_t decidingIndex = 0;
  NegotiatedFormat result;
  forEachEntry(accept, [&](std::string_view entry, std::size_t index) {
    MediaRange r = parseMediaRange(entry);
    if (auto f = formatFor(r, offerOpenMetrics); f && (!decided || r.q > decidingQ)) {
      decided = true;
      decidingQ = r.q;
      decidingIndex = index;
      result.format = *f;
    }
  });

  // The escaping scheme is the last one seen in that order: the lowest
  // quality among the entries examined, the later one on a tie.
  bool seen = false;
  double seenQ = 0;
  forEachEntry(accept, [&](std::string_view entry, std::size_t index) {
    MediaRange r = parseMediaRange(entry);
    if (r.escaping.empty()) return;
    bool examined = !decided || r.q > decidingQ || (r.q == decidingQ && index <= decidingIndex);
    if (examined && (!seen || r.q <= seenQ)) {
      seen = true;
      seenQ = r.q;
      result.escaping = r.escaping;
    }
  });
  return result;
}

std::string_view BaseContentType(Format format) {
  switch (format) {
    case Format::Text: break;
    case Format::ProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
    case Format::ProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
    case Format::ProtoCompactText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text";
    case Format::OpenMetrics: return "application/openmetrics-text; version=1.0.0; charset=utf-8";
    case Format::OpenMetricsDraft: return "application/openmetrics-text; version=0.0.1; charset=utf-8";
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

std::string ContentType(const NegotiatedFormat& negotiated) {
  std::string_view base = BaseContentType(negotiated.format);
  std::string out;
  out.reserve(base.size() + 12 + negotiated.escaping.size());
  out += base;
  out += "; escaping=";
  out += negotiated.escaping;
  return out;
}

Encoding NegotiateEncoding(std::span<const std::pair<std::string, std::string>> fields) {
  static constexpr std::array<Encoding, 3> offers = {Encoding::Identity, Encoding::Gzip, Encoding::Zstd};
  static constexpr std::array<std::string_view, 3> names = {"identity", "gzip", "zstd"};
  // The best quality any entry gives each offer; choosing from these in
  // offer order with "strictly greater wins" is the same as walking every
  // (offer, entry) pair in that order.
  std::array<double, 3> offerQ = {-1, -1, -1};
  for (const auto& [field, value] : fields) {
    if (!equalFold(field, "Accept-Encoding")) continue;
    forEachEntry(value, [&](std::string_view entry, std::size_t) {
      double q = 1;
      std::string_view coding = splitParams(entry, [&q](std::string_view name, std::string_view v) {
        if (equalFold(name, "q")) q = parseQuality(v);
      });
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (coding == names[i] || coding == "*") offerQ[i] = std::max(offerQ[i], q);
      }
    });
  }
  Encoding chosen = Encoding::Identity;
  double best = -1;
  for (std::size_t i = 0; i < offers.size(); ++i) {
    if (offerQ[i] > best) {
      best = offerQ[i];
      chosen = offers[i];
    }
  }
  return best == 0 ? Encoding::Identity : chosen;
}

std::string_view EncodingName(Encoding encoding) {
  switch (encoding) {
    case Encoding::Identity: break;
    case Encoding::Gzip: return "gzip";
    case Encoding::Zstd: return "zstd";
  }
  return "";
}

}  // namespace prom
