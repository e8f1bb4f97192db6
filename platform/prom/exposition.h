#pragma once

// The exposition formats, their negotiation from the request headers and the
// body compressions. promhttp.h puts them together for one scrape.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/prom/prom.h"

namespace prom {

enum class Format {
  Text,                // text exposition format 0.0.4
  ProtoDelimited,      // MetricFamily messages, each after its length as a varint
  ProtoText,           // MetricFamily messages in the multi-line text form
  ProtoCompactText,    // MetricFamily messages in the single-line text form
  OpenMetrics,         // OpenMetrics text 1.0.0
  OpenMetricsDraft,    // the same text, for clients that ask for its draft, 0.0.1
};

struct NegotiatedFormat {
  Format format = Format::Text;
  // "underscores", "allow-utf-8", "dots" or "values"; static text.
  std::string_view escaping = "underscores";
};

// Chooses the format from the value of an "Accept" header ("" when absent).
// Entries are examined highest quality first (ties in header order); the
// first one asking for a format we write decides, the text format when none
// does. The escaping scheme is the last valid escaping parameter among the
// entries examined. Linear in the header's length, whatever it holds.
// OpenMetrics is written only when offerOpenMetrics is set: version 1.0.0
// (or none) gives OpenMetrics, 0.0.1 OpenMetricsDraft; otherwise such
// entries ask for nothing we write.
NegotiatedFormat NegotiateFormat(std::string_view accept, bool offerOpenMetrics = false);

// The base media type of the format, e.g. "text/plain; version=0.0.4; charset=utf-8".
std::string_view BaseContentType(Format format);
// The base media type followed by "; escaping=" and the scheme.
std::string ContentType(const NegotiatedFormat& negotiated);

enum class Encoding { Identity, Gzip, Zstd };

// Chooses the compression from every "Accept-Encoding" field of a request's
// header fields (name, value):
// offers identity, gzip and zstd in that order; an entry naming an offer
// exactly (case counts) or "*" counts for it, and an offer wins only with a
// quality strictly above the best so far. A best quality of 0 means identity.
Encoding NegotiateEncoding(std::span<const std::pair<std::string, std::string>> fields);
// The Content-Encoding value: "", "gzip" or "zstd".
std::string_view EncodingName(Encoding encoding);

// Appends the families in the format. They must be as the gatherer passed
// them (one label value per label name); families without samples are
// skipped.
void Encode(std::string& out, Format format, std::span<const Family> families);

// Appends the text exposition format 0.0.4 (families as for Encode).
void AppendText(std::string& out, std::span<const Family> families);

// Appends OpenMetrics text 1.0.0 (families as for Encode), "# EOF" last.
// Metadata names a counter without its "_total", which its samples keep
// (and gain when it lacks it); a gauge named with "_total" is typed
// "unknown", so that its samples keep their names and are not read as a
// counter's; untyped is "unknown". "# UNIT" follows when the metadata name
// ends in "_" and a base unit ("_bytes", "_seconds", ...). Help texts escape
// double quotes too. Values are written as AppendFloat writes them.
void AppendOpenMetrics(std::string& out, std::span<const Family> families);

// Writes the text format of gathered results, keeping the last body it
// wrote: for a host whose series do not change, a scrape writes only the
// values that changed into it. Bytes as AppendText's.
class TextWriter {
 public:
  // The text of gathered; valid, and unchanged, until the next call.
  const std::string& Write(const GatherResult& gathered);

 private:
  // A value as last written into body_. A host's idle devices keep their
  // counters from one scrape to the next: their text stays where it is.
  struct WrittenValue {
    std::uint64_t bits;
    std::uint32_t at;  // where its text starts in body_
    std::uint8_t size;
  };

  // A value whose text changed length: written once the text around it has
  // moved to where it now belongs.
  struct ResizedValue {
    std::uint32_t index;   // into values_
    std::uint32_t textAt;  // into resizedText_
    std::uint8_t size;
  };

  void writeAfresh(const GatherResult& gathered);
  void moveAround();

  std::uint64_t layout_ = 0;
  std::string body_;
  std::vector<WrittenValue> values_;  // in the order of the samples
  std::vector<ResizedValue> resized_;
  std::string resizedText_;
};

// Appends v as the text format writes sample values: the shortest text that
// reads back as v, in exponent form (signed, at least two digits) from 1e6 up
// and below 1e-4, plain otherwise; "+Inf", "-Inf", "NaN".
void AppendFloat(std::string& out, double v);

// Gzip (default level) and zstd (level 1, the fastest of the standard
// levels) streams, set up on first use and reset for every body after that:
// their tables are the largest allocations of a compressed scrape.
class Compressor {
 public:
  Compressor();
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Replaces out with input compressed (identity: copied). Returns false
  // when the compressor cannot be set up or fails; out is then unspecified.
  bool Compress(Encoding encoding, std::string_view input, std::string& out);

 private:
  struct Streams;
  std::unique_ptr<Streams> streams_;
};

}  // namespace prom
