/*
 * Pins down how a scraper's Accept and Accept-Encoding headers select the exposition format,
 * label-name escaping and compression, and which Content-Type announces the result. Tables of
 * header text feed NegotiateFormat and NegotiateEncoding, and each row is checked on its own, with
 * no state carried from one to the next. Format negotiation runs twice, without and with
 * OpenMetrics on offer, because the same header may then get another answer. A last test feeds
 * headers of several MiB, where the answer matters less than the time it takes.
 */
#include "platform/prom/exposition.h"

#include <gtest/gtest.h>

#include <chrono>

namespace prom {
namespace {

// A plain pointer, so a row that appends a quality must first wrap it in std::string: adding a
// literal to a pointer does not compile.
constexpr const char* kDelimited = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

// Calls with one argument, which leaves OpenMetrics off the offer: its entries match no format
// here, yet their escaping parameter can still carry over to the entry that decides.
TEST(NegotiateFormat, Table) {
  struct Case {
    // Owns its text because some rows are joined at run time; escaping below can be a view since
    // the rows give it literals.
    std::string accept;
    Format format;
    std::string_view escaping;
  };
  // Entries are examined by falling quality. With text/plain;escaping=dots at 0.5 and
  // application/json;escaping=values at 0.9, the JSON entry comes first and sets values but
  // matches no format; text/plain then decides and replaces it with dots. With text/plain at 0.9
  // and JSON at 0.5, text/plain decides first and values is never seen. A quality of 0 is no
  // refusal: the delimited entry with q=0 still wins when it stands alone.
  const Case cases[] = {
      {"", Format::Text, "underscores"},
      {"text/plain", Format::Text, "underscores"},
      {"text/plain;version=0.0.4", Format::Text, "underscores"},
      {"TEXT/Plain ; Version=0.0.4", Format::Text, "underscores"},
      {"text/plain;version=1.0.0", Format::Text, "underscores"},  // unmatched: the default
      {kDelimited, Format::ProtoDelimited, "underscores"},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text", Format::ProtoText,
       "underscores"},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text",
       Format::ProtoCompactText, "underscores"},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=\"delimited\"",
       Format::ProtoDelimited, "underscores"},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", Format::Text, "underscores"},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily", Format::Text, "underscores"},
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1", Format::Text,
       "underscores"},
      {"*/*", Format::Text, "underscores"},
      {"text/plain;escaping=allow-utf-8", Format::Text, "allow-utf-8"},
      {"text/plain;escaping=bogus", Format::Text, "underscores"},
      // Highest quality first; header order breaks ties.
      {std::string("text/plain;q=0.5,") + kDelimited + ";q=0.7", Format::ProtoDelimited, "underscores"},
      {std::string("text/plain;q=0.5,") + kDelimited + ";q=0.5", Format::Text, "underscores"},
      {std::string(kDelimited) + ";q=0.2,text/plain;q=0.3", Format::Text, "underscores"},
      // The scrape default of a typical server.
      {"application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.6,"
       "application/openmetrics-text;version=0.0.1;q=0.5,text/plain;version=1.0.0;escaping=allow-utf-8;q=0.4,"
       "text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
       Format::Text, "allow-utf-8"},
      // Escaping: the last seen among the entries examined up to the deciding one.
      {"text/plain;escaping=dots;q=0.5,application/json;escaping=values;q=0.9", Format::Text, "dots"},
      {"text/plain;q=0.9,application/json;escaping=values;q=0.5", Format::Text, "underscores"},
      {"application/json;escaping=values,text/plain;escaping=allow-utf-8", Format::Text, "allow-utf-8"},
      {"application/json;escaping=values,text/plain", Format::Text, "values"},
      {"text/plain;escaping=dots, application/json;escaping=values", Format::Text, "dots"},
      {"application/json;escaping=dots, application/json;escaping=values", Format::Text, "values"},
      // Unreadable qualities count as 0, out-of-range ones are clamped.
      {std::string(kDelimited) + ";q=garbage,text/plain;q=0.1", Format::Text, "underscores"},
      {std::string(kDelimited) + ";q=7,text/plain;q=0.9", Format::ProtoDelimited, "underscores"},
      {std::string(kDelimited) + ";q=0", Format::ProtoDelimited, "underscores"},
      // Malformed pieces are skipped, not fatal.
      {",,;;=,text/plain;=;q;escaping=dots;;", Format::Text, "dots"},
      {"\xff\xfe/\x80;q=\xff, text/plain", Format::Text, "underscores"},
  };
  for (const auto& c : cases) {
    // A failed EXPECT does not stop the loop, so the trace is what tells which header failed.
    SCOPED_TRACE(c.accept);
    NegotiatedFormat n = NegotiateFormat(c.accept);
    EXPECT_EQ(n.format, c.format);
    EXPECT_EQ(n.escaping, c.escaping);
  }
}

// Only when offered; off, every entry above decides as before.
TEST(NegotiateFormat, OpenMetricsWhenOffered) {
  struct Case {
    std::string accept;
    Format format;
    std::string_view escaping;
  };
  // A missing version is taken as 1.0.0, but a given one must match in full: 1.0 and 2.0.0 both
  // fall back to text. The client's quality outranks the newer version, so the draft at 0.9 beats
  // 1.0.0 at 0.8.
  const Case cases[] = {
      {"", Format::Text, "underscores"},
      {"application/openmetrics-text;version=1.0.0", Format::OpenMetrics, "underscores"},
      {"application/openmetrics-text", Format::OpenMetrics, "underscores"},
      {"Application/OpenMetrics-Text ; Version=\"1.0.0\"", Format::OpenMetrics, "underscores"},
      {"application/openmetrics-text;version=0.0.1", Format::OpenMetricsDraft, "underscores"},
      {"application/openmetrics-text;version=2.0.0", Format::Text, "underscores"},
      {"application/openmetrics-text;version=1.0", Format::Text, "underscores"},
      {"text/openmetrics-text;version=1.0.0", Format::Text, "underscores"},
      // What Prometheus 2.42 sends.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::OpenMetrics, "underscores"},
      // Older servers ask for the draft only.
      {"application/openmetrics-text; version=0.0.1,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::OpenMetricsDraft, "underscores"},
      // The scrape default of later servers, escaping included.
      {"application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.6,"
       "application/openmetrics-text;version=0.0.1;q=0.5,text/plain;version=1.0.0;escaping=allow-utf-8;q=0.4,"
       "text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
       Format::OpenMetrics, "allow-utf-8"},
      // Qualities and header order decide between it and the others.
      {"text/plain;q=0.7,application/openmetrics-text;q=0.5", Format::Text, "underscores"},
      {"text/plain;q=0.5,application/openmetrics-text;q=0.5", Format::Text, "underscores"},
      {"application/openmetrics-text;version=0.0.1;q=0.9,application/openmetrics-text;version=1.0.0;q=0.8",
       Format::OpenMetricsDraft, "underscores"},
      {std::string(kDelimited) + ",application/openmetrics-text", Format::ProtoDelimited, "underscores"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    NegotiatedFormat on = NegotiateFormat(c.accept, true);
    EXPECT_EQ(on.format, c.format);
    EXPECT_EQ(on.escaping, c.escaping);
    // The same header without the offer must give neither OpenMetrics format. The exact format is
    // not compared, as the row's expectation holds only for the call with the offer.
    NegotiatedFormat off = NegotiateFormat(c.accept);
    EXPECT_NE(off.format, Format::OpenMetrics);
    EXPECT_NE(off.format, Format::OpenMetricsDraft);
  }
}

TEST(ContentType, AddsEscapingToTheBaseType) {
  // The empty initializer also pins the defaults of the negotiated pair: text format, underscores
  // escaping.
  EXPECT_EQ(ContentType({}), "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(ContentType({Format::ProtoDelimited, "allow-utf-8"}),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
            "escaping=allow-utf-8");
  // The base type stops before the escaping parameter, which ContentType adds at the end.
  EXPECT_EQ(BaseContentType(Format::ProtoText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text");
  EXPECT_EQ(BaseContentType(Format::ProtoCompactText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text");
  EXPECT_EQ(ContentType({Format::OpenMetrics, "allow-utf-8"}),
            "application/openmetrics-text; version=1.0.0; charset=utf-8; escaping=allow-utf-8");
  EXPECT_EQ(BaseContentType(Format::OpenMetricsDraft), "application/openmetrics-text; version=0.0.1; charset=utf-8");
}

TEST(NegotiateEncoding, Table) {
  struct Case {
    std::vector<std::string> fields;  // one Accept-Encoding field each
    Encoding encoding;
  };
  // Unlike formats, ties ignore header order: identity goes before gzip and gzip before zstd, so
  // "zstd, gzip" gives gzip. In "gzip;q=0.2, *;q=0.5" the star rates identity at 0.5, which beats
  // 0.2; in the row where gzip has 0.7, gzip wins. Here a quality of 0, or one that cannot be
  // read, does rule out gzip and zstd, and identity remains the fallback.
  const Case cases[] = {
      {{}, Encoding::Identity},
      {{""}, Encoding::Identity},
      {{"gzip"}, Encoding::Gzip},
      {{"zstd"}, Encoding::Zstd},
      {{"gzip, zstd"}, Encoding::Gzip},
      {{"zstd, gzip"}, Encoding::Gzip},
      {{"gzip;q=0.5, zstd;q=0.6"}, Encoding::Zstd},
      {{"zstd;q=0.9, gzip;q=0.9"}, Encoding::Gzip},
      {{"*"}, Encoding::Identity},
      // "*" counts for every offer, identity first: it never loses to an
      // offer the client rated lower.
      {{"identity;q=0, *"}, Encoding::Identity},
      {{"*;q=0"}, Encoding::Identity},
      {{"*;q=0, gzip"}, Encoding::Gzip},
      {{"gzip;q=0.2, *;q=0.5"}, Encoding::Identity},
      {{"zstd;q=0.2, *;q=0.5, gzip;q=0.7"}, Encoding::Gzip},
      {{"*;q=0.5, zstd"}, Encoding::Zstd},
      {{"gzip;q=0"}, Encoding::Identity},
      {{"gzip;q=0, zstd;q=0"}, Encoding::Identity},
      {{"identity;q=0.5, gzip;q=0.5"}, Encoding::Identity},
      {{"identity;q=0.1, gzip;q=0.5"}, Encoding::Gzip},
      {{"GZIP"}, Encoding::Identity},  // names are matched as written
      {{"br, deflate"}, Encoding::Identity},
      {{"gzip ; q=0.8 , zstd;q=1.0"}, Encoding::Zstd},
      {{"gzip;q=junk"}, Encoding::Identity},
      {{"gzip;q=junk, zstd;q=0.1"}, Encoding::Zstd},
      {{"gzip;level=9;q=0.4, zstd;q=0.3"}, Encoding::Gzip},
      {{"br", "zstd"}, Encoding::Zstd},  // every field counts
      {{"\xff\x80;q=\xff,,;", "gzip"}, Encoding::Gzip},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    std::string trace;
    for (const auto& f : c.fields) {
      h.emplace_back("Accept-Encoding", f);
      // Brackets keep the fields apart: no field traces as nothing, one empty field as [], and two
      // fields as [br][zstd].
      trace += "[" + f + "]";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(NegotiateEncoding(h), c.encoding);
  }
  // Identity has an empty name, not "identity", so a caller can tell from it that there is no
  // coding to announce.
  EXPECT_EQ(EncodingName(Encoding::Identity), "");
  EXPECT_EQ(EncodingName(Encoding::Gzip), "gzip");
  EXPECT_EQ(EncodingName(Encoding::Zstd), "zstd");
}

// Several MiB of hostile header must be dealt with in linear time (a
// quadratic parser trips the test's time limit).
TEST(Negotiate, HugeHeadersStayLinear) {
  std::string manyEntries;
  // Each entry takes 30 bytes, so the loop builds 6,000,000 bytes, with 200,000 equal qualities to
  // put in order.
  for (int i = 0; i < 200000; ++i) manyEntries += "text/html;q=0.1;escaping=dots,";
  // Rated below the 0.1 of the others, the only entry that matches a format is examined last,
  // after the whole list has been walked.
  manyEntries += "text/plain;q=0.05";
  // One entry without a comma, whose quality has over four million digits and whose escaping value
  // is 1 MiB long: the cost here lies in single parameters, not in the number of entries.
  std::string oneHugeEntry = "text/plain;q=0." + std::string(4 << 20, '1') + ";escaping=" + std::string(1 << 20, 'v');
  // A single entry made of nothing but empty parameters.
  std::string separators(4 << 20, ';');

  NegotiatedFormat a = NegotiateFormat(manyEntries);
  EXPECT_EQ(a.format, Format::Text);
  // text/plain names no escaping itself, so dots must have come from the text/html entries
  // examined before it.
  EXPECT_EQ(a.escaping, "dots");
  EXPECT_EQ(NegotiateFormat(oneHugeEntry).format, Format::Text);
  EXPECT_EQ(NegotiateFormat(separators).format, Format::Text);
  // The same long texts as two fields of one request; neither names a coding on offer, so identity
  // is left after both have been read.
  std::vector<std::pair<std::string, std::string>> h = {{"Accept-Encoding", manyEntries},
                                                        {"Accept-Encoding", separators}};
  EXPECT_EQ(NegotiateEncoding(h), Encoding::Identity);
}

}  // namespace
}  // namespace prom
