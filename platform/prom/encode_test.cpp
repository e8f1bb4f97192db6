/*
 * Compares what Encode writes for the two protobuf text formats with what the protobuf library's
 * own printer writes. Samples are first gathered by GatherMetrics, which gives each family its
 * labels in sorted order; the same Family then goes to Encode directly and to the library by way
 * of toMessage. Families hold views into the gathered results, so those results have to stay alive
 * until the last comparison.
 */
#include "platform/prom/exposition.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/prom/metrics.pb.h"

namespace prom {
namespace {

namespace dto = io::prometheus::client;

// The message the protobuf library would have been given for the family.
dto::MetricFamily toMessage(const Family& f) {
  dto::MetricFamily mf;
  mf.set_name(std::string(f.name));
  mf.set_help(std::string(f.help));
  mf.set_type(f.type == ValueType::Counter ? dto::COUNTER : f.type == ValueType::Gauge ? dto::GAUGE : dto::UNTYPED);
  for (const Sample& s : f.samples) {
    dto::Metric* pm = mf.add_metric();
    for (std::size_t k = 0; k < s.labelValues.size(); ++k) {
      dto::LabelPair* lp = pm->add_label();
      // Values are held in the order of the sorted names, so one index serves both: for the blkio
      // descriptor below, k = 0 is "cgroup" with "/", although "controller" is declared first.
      lp->set_name(s.desc->SortedLabelNames()[k]);
      lp->set_value(std::string(s.labelValues[k]));
    }
    switch (f.type) {
      case ValueType::Counter: pm->mutable_counter()->set_value(s.value); break;
      case ValueType::Gauge: pm->mutable_gauge()->set_value(s.value); break;
      case ValueType::Untyped: pm->mutable_untyped()->set_value(s.value); break;
    }
  }
  return mf;
}

// What the library's printer writes, set up as the service once set it up:
// one message per family with metrics, each followed by a line feed.
std::string printedByProtobuf(std::span<const Family> families, bool singleLine) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(singleLine);
  // Keeps valid UTF-8 as it is; without this the printer would write ü as the octal escapes
  // \303\274.
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  for (const Family& f : families) {
    // A family without samples adds nothing, not even the line feed, because Encode skips it as
    // well.
    if (f.samples.empty()) continue;
    std::string text;
    EXPECT_TRUE(printer.PrintToString(toMessage(f), &text));
    out += text;
    // In the multi-line form each field already ends in a line feed, so this one leaves an empty
    // line between families.
    out += '\n';
  }
  return out;
}

// The family as the gatherer makes it; `keep` holds what its views point into.
Family familyOf(std::vector<GatherResult>& keep, const std::shared_ptr<const Desc>& d, ValueType type,
                std::vector<std::pair<std::vector<std::string>, double>> samples) {
  std::vector<Metric> metrics;
  for (auto& [labelValues, value] : samples) metrics.push_back(Metric{d, std::move(labelValues), type, value});
  const GatherResult& r = keep.emplace_back(GatherMetrics(std::move(metrics)));
  EXPECT_FALSE(r.err) << r.err.message();
  // The copy's views still point into the result stored in keep. With no samples at(0) would
  // throw, so the test builds its empty family by hand.
  return r.families.at(0);
}

TEST(Encode, ProtoTextFormsMatchTheProtobufPrinter) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double values[] = {
      0,       -0.0,       1,           12.3456789, 1.2e9, 1.8446744073709552e19, 18446744073.709553,
      -0.5,    1e-05,      0.0001,      0.1,        1e15,  1e16,                  1.0 / 3,
      1e300,   5e-324,     std::numeric_limits<double>::max(), -2.2250738585072014e-308,
      kInf,    -kInf,      std::nan(""), -std::nan(""),
  };
  auto valuesDesc = NewDesc("values", "One sample per value.", {"i"});
  std::vector<std::pair<std::vector<std::string>, double>> valueSamples;
  // The label is the sample's index, so 0 and -0.0, or the two NaNs, remain separate samples and
  // not duplicates.
  for (double v : values) valueSamples.push_back({{std::to_string(valueSamples.size())}, v});

  // The NUL is added as a char because a literal would end there when converted to a string. The
  // literal before "e" is split because the hex escape would otherwise take that letter as another
  // digit.
  const std::string awkward[] = {
      "plain",
      "quote \" apostrophe ' backslash \\ end",
      "line\nfeed, carriage\rreturn, tab\t",
      std::string("control \x01 \x1f \x7f and NUL ") + '\0' + "7",
      "gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 \xf0\x9f\x98\x80",
      "",
  };
  auto awkwardDesc = NewDesc("awkward", "Help with \"quotes\", \\ and\na line feed, \xc3\xbc.", {"v"});
  std::vector<std::pair<std::vector<std::string>, double>> awkwardSamples;
  for (const std::string& v : awkward) awkwardSamples.push_back({{v}, 1});

  // Label names declared out of order: they are written sorted.
  auto blkio = NewDesc("cgroup_blkio_bytes_total", "Block I/O statistics in bytes.",
                       {"controller", "cgroup", "device", "operation"});

  std::vector<GatherResult> keep;
  const std::vector<Family> families = {
      familyOf(keep, awkwardDesc, ValueType::Gauge, awkwardSamples),
      familyOf(keep, blkio, ValueType::Gauge,
               {{{"blkio", "/", "253:0", "Read"}, 4096}, {{"blkio", "/", "8:0", "Write"}, 1.2e9}}),
      Family{"empty", "Never sampled.", ValueType::Gauge, {}},
      familyOf(keep, NewDesc("requests_total", "", {}), ValueType::Counter, {{{}, 7}}),
      familyOf(keep, NewDesc("thing", "T.", {"a", "b"}), ValueType::Untyped, {{{"x", "y"}, -1.5}}),
      familyOf(keep, valuesDesc, ValueType::Gauge, valueSamples),
  };

  for (bool singleLine : {false, true}) {
    const Format format = singleLine ? Format::ProtoCompactText : Format::ProtoText;
    SCOPED_TRACE(singleLine ? "compact-text" : "text");
    for (const Family& f : families) {
      SCOPED_TRACE(std::string(f.name));
      std::string out;
      Encode(out, format, {&f, 1});
      EXPECT_EQ(out, printedByProtobuf({&f, 1}, singleLine));
    }
    // Text already in the string has to survive, since Encode appends.
    std::string all = "kept ";
    Encode(all, format, families);
    EXPECT_EQ(all, "kept " + printedByProtobuf(families, singleLine));
  }
}

}  // namespace
}  // namespace prom
