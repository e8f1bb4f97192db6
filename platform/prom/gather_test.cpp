/*
 * Exercises gathering from registration to the written text: collectors put samples into a sink,
 * the registry checks, groups and sorts them into families, and AppendText or TextWriter writes
 * the result. Many tests work by comparison, setting a GatherResult that is gathered into
 * repeatedly, or a TextWriter that keeps its body, against one made from nothing. For those the
 * order of rounds matters, because each round starts from what the round before left behind. The
 * remaining tests pin the error texts and which samples survive a problem.
 */
#include "platform/prom/prom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string_view>

#include "platform/prom/exposition.h"
#include "platform/prom/test_collector.h"

namespace prom {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FuncCollector;
using testing::RegistryOf;
using testing::Sample;

std::vector<std::string> names(const GatherResult& r) {
  std::vector<std::string> out;
  for (const auto& f : r.families) out.emplace_back(f.name);
  return out;
}

// In label-name order, as they are written.
std::vector<std::vector<std::string>> labelValues(const Family& f) {
  std::vector<std::vector<std::string>> out;
  for (const auto& s : f.samples) out.emplace_back(s.labelValues.begin(), s.labelValues.end());
  return out;
}

TEST(Gather, GroupsAndSortsFamiliesAndSamples) {
  // Declared label order differs from name order: samples sort by values
  // taken in name order (device before operation here).
  auto blkio = NewDesc("b_total", "B.", {"operation", "device"});
  auto cpu = NewDesc("a_seconds", "A.", {});
  auto mem = NewDesc("c_bytes", "C.", {"x"});
  // The blkio samples are interleaved with other families and out of order, so neither the
  // grouping nor the sorting can come from collection order.
  auto reg = RegistryOf({
      Sample(mem, {"1"}, 3),
      Sample(blkio, {"Write", "8:0"}, 1),
      Sample(blkio, {"Read", "8:0"}, 2),
      Sample(cpu, {}, 4),
      Sample(blkio, {"Total", "253:0"}, 5),
      Sample(blkio, {"Async", "8:0"}, 6),
  });
  GatherResult r = reg->Gather();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_THAT(names(r), ElementsAre("a_seconds", "b_total", "c_bytes"));
  // Values compare as bytes and not as numbers: "253:0" precedes "8:0" because '2' is below '8'.
  // Operation decides only among the three samples of device "8:0".
  EXPECT_THAT(labelValues(r.families[1]),
              ElementsAre(ElementsAre("253:0", "Total"), ElementsAre("8:0", "Async"), ElementsAre("8:0", "Read"),
                          ElementsAre("8:0", "Write")));
  EXPECT_EQ(r.families[1].help, "B.");
  EXPECT_EQ(r.families[1].type, ValueType::Gauge);
}

TEST(Gather, CollectsEveryCollectorInRegistrationOrder) {
  Registry reg;
  std::vector<int> calls;
  auto d = NewDesc("x", "X.", {"n"});
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the collector runs in Gather, after the loop variable
    // is gone. The distinct label values keep the three samples from being duplicates in their
    // shared family.
    ASSERT_FALSE(reg.Register(std::make_shared<FuncCollector>([&calls, d, i](const MetricSink& sink) {
      calls.push_back(i);
      sink(Sample(d, {std::to_string(i)}, i));
    })));
  }
  GatherResult r = reg.Gather();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_THAT(calls, ElementsAre(0, 1, 2));
  ASSERT_EQ(r.families.size(), 1u);
  EXPECT_EQ(r.families[0].samples.size(), 3u);
}

TEST(Gather, EmptyRegistryGathersNothing) {
  Registry reg;
  GatherResult r = reg.Gather();
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.families.empty());
}

TEST(Gather, ReportsEachInconsistency) {
  // Both descriptors carry the same name, so their samples meet in one family, where the help text
  // of the first sample collected is the one that holds.
  auto good = NewDesc("good", "Good.", {"a"});
  auto otherHelp = NewDesc("good", "Other.", {"a"});
  struct Case {
    std::string name;
    std::vector<Metric> samples;
    std::string problem;
  };
  // Each case contains exactly one fault. Where two samples conflict, the first is accepted and
  // the message names the second, quoting what the family already has. Bytes that are not UTF-8
  // appear in the message as escapes, so "\xff" is expected there as four characters.
  std::vector<Case> cases = {
      {"invalid metric name", {Sample(NewDesc("1bad", "h", {}), {}, 1)}, R"(collected metric "1bad": invalid metric name)"},
      {"invalid label name",
       {Sample(NewDesc("m", "h", {"a-b"}), {"v"}, 1)},
       R"(collected metric "m": invalid label name "a-b")"},
      {"label name with a colon", {Sample(NewDesc("m", "h", {"a:b"}), {"v"}, 1)}, R"(invalid label name "a:b")"},
      {"repeated label name",
       {Sample(NewDesc("m", "h", {"a", "b", "a"}), {"1", "2", "3"}, 1)},
       R"(collected metric "m": label name "a" is repeated)"},
      {"label value not UTF-8",
       {Sample(good, {"ok\xff"}, 1)},
       R"(collected metric "good": value "ok\xff" of label "a" is not valid UTF-8)"},
      {"surrogate in label value", {Sample(good, {"\xed\xa0\x80"}, 1)}, "is not valid UTF-8"},
      {"label count", {Sample(good, {"1", "2"}, 1)}, R"(collected metric "good": 2 label values for 1 label names)"},
      {"no descriptor", {Metric{}}, "collected metric without a descriptor"},
      {"help differs",
       {Sample(good, {"1"}, 1), Sample(otherHelp, {"2"}, 1)},
       R"(collected metric good{a="2"} has help "Other." but its family has help "Good.")"},
      {"type differs",
       {Sample(good, {"1"}, 1), Sample(good, {"2"}, 1, ValueType::Counter)},
       R"(collected metric good{a="2"} has type counter but its family has type gauge)"},
      {"same label values",
       {Sample(good, {"x\"y"}, 1), Sample(good, {"x\"y"}, 2)},
       R"(collected metric good{a="x\"y"} was collected before with the same name and label values)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatherResult r = RegistryOf(c.samples)->Gather();
    ASSERT_TRUE(r.err);
    // The count shows that one fault is reported once: the label name "a" given twice among three
    // names must not produce a second line.
    EXPECT_THAT(r.err.message(), StartsWith("1 error(s) occurred:\n* "));
    EXPECT_THAT(r.err.message(), HasSubstr(c.problem));
  }
}

TEST(Gather, ListsEveryProblemAndKeepsWhatPassed) {
  auto d = NewDesc("d", "D.", {"k"});
  // The third sample repeats the first one's labels and the second has an invalid name, which
  // makes two problems around two good samples. The messages are expected in collection order.
  GatherResult r = RegistryOf({
                                  Sample(d, {"a"}, 1),
                                  Sample(NewDesc("bad name", "h", {}), {}, 1),
                                  Sample(d, {"a"}, 2),
                                  Sample(NewDesc("ok", "O.", {}), {}, 3),
                              })
                       ->Gather();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(),
            "2 error(s) occurred:\n"
            "* collected metric \"bad name\": invalid metric name\n"
            "* collected metric d{k=\"a\"} was collected before with the same name and label values");
  // An error does not empty the result: the families that passed are still there beside it, so a
  // caller has to look at both.
  EXPECT_THAT(names(r), ElementsAre("d", "ok"));
  ASSERT_EQ(r.families[0].samples.size(), 1u);
  EXPECT_EQ(r.families[0].samples[0].value, 1);  // the first one collected stays
}

TEST(Gather, SameLabelValuesUnderOtherLabelNamesAreNoDuplicate) {
  // A duplicate needs equal label names as well as equal values. The samples m{a="x"} and m{b="x"}
  // can stand together, while the third sample repeats the first even though another one was
  // collected between them.
  auto a = NewDesc("m", "h", {"a"});
  auto b = NewDesc("m", "h", {"b"});
  GatherResult r = RegistryOf({Sample(a, {"x"}, 1), Sample(b, {"x"}, 2), Sample(a, {"x"}, 3)})->Gather();
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.message(), StartsWith("1 error(s) occurred:\n* collected metric m{a=\"x\"} was collected before"));
}

// The order must be that of the label values compared one by one as bytes,
// however the gatherer shortcuts it: values sharing long prefixes, values
// that are prefixes of others, and NUL bytes, which a key of values joined by
// NULs alone would confuse ("x\0" + "" against "x" + "\0"). One name gives
// a gathering small enough for a comparison sort; more names, one that the
// gatherer sorts by buckets first.
TEST(Gather, OrdersByLabelValuesAsBytes) {
  const std::vector<std::string> plain = {"",    "a",     "ab",       "b",        "8:0",
                                          "8:00", "253:0", "\xc3\xbc", "longer-prefix-0001", "longer-prefix-0002",
                                          "longer-prefix-00010"};
  std::vector<std::string> withNul = plain;
  // The length is passed explicitly because a string made from the literal alone would stop at the
  // NUL and become "a", which is already in the pool.
  withNul.push_back(std::string("a\0", 2));
  withNul.push_back(std::string("\0", 1));
  struct Case {
    // A reference, so the pools have to outlive the cases.
    const std::vector<std::string>& pool;
    std::vector<std::string> familyNames;
  };
  // Each name gets every pair from its pool: 13 * 13 = 169 samples for the first case, 2 * 169 =
  // 338 for the second and 3 * 11 * 11 = 363 for the third.
  const Case cases[] = {{withNul, {"m"}}, {withNul, {"n", "m"}}, {plain, {"o", "n", "m"}}};
  for (const auto& [pool, familyNames] : cases) {
    std::vector<std::pair<std::string, std::string>> expected;  // (first, second)
    std::vector<Metric> samples;
    for (const auto& first : pool) {
      for (const auto& second : pool) expected.emplace_back(first, second);
    }
    for (const auto& name : familyNames) {
      auto d = NewDesc(name, "M.", {"second", "first"});  // declared out of name order
      // The values are given in declared order, second before first, and the gatherer has to turn
      // them round for the comparison below to hold.
      for (const auto& [first, second] : expected) samples.push_back(Sample(d, {second, first}, 1));
    }
    // A fixed shuffle, so that collection order says nothing.
    std::uint32_t seed = 12345;
    // Walks from the end and swaps each sample with one at or before it. The unsigned seed wraps
    // at 32 bits, which is well defined, so the order is the same on every run.
    for (std::size_t i = samples.size() - 1; i > 0; --i) {
      seed = seed * 1103515245 + 12345;
      std::swap(samples[i], samples[(seed >> 8) % (i + 1)]);
    }
    // std::string compares bytes as unsigned and counts NULs, which is the order wanted: "a", then
    // "a" with a NUL, then "ab", and "\xc3\xbc" after all the ASCII values.
    std::sort(expected.begin(), expected.end());

    GatherResult r = GatherMetrics(std::move(samples));
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_EQ(r.families.size(), familyNames.size());
    // Every family was given the same pairs, so one expected list serves them all. Index 0 is
    // "first" because label values are held in name order.
    for (const auto& family : r.families) {
      std::vector<std::pair<std::string, std::string>> got;
      for (const auto& s : family.samples) got.emplace_back(s.labelValues[0], s.labelValues[1]);
      EXPECT_EQ(got, expected) << family.name;
    }
  }
}

// A result gathered into again must show only the new gathering, however
// the two differ in size, problems and families.
TEST(Gather, ReusedResultForgetsTheLastGathering) {
  auto big = NewDesc("big", "B.", {"i"});
  auto small = NewDesc("small", "S.", {"i"});
  std::vector<Metric> many;
  for (int i = 0; i < 2000; ++i) many.push_back(Sample(big, {std::string(40, 'x') + std::to_string(i)}, i));
  // The second "dup" is refused, which gives the one error and leaves 2000 + 1 = 2001 samples.
  many.push_back(Sample(big, {"dup"}, 1));
  many.push_back(Sample(big, {"dup"}, 2));

  GatherResult r;
  // The second round makes the result grow again after it has shrunk, so both directions are
  // covered, as is an error that follows a clean gathering.
  for (int round = 0; round < 2; ++round) {
    RegistryOf(many)->GatherInto(r);
    ASSERT_TRUE(r.err);
    EXPECT_THAT(r.err.message(), StartsWith("1 error(s) occurred:\n"));
    ASSERT_EQ(r.families.size(), 1u);
    EXPECT_EQ(r.families[0].samples.size(), 2001u);

    RegistryOf({Sample(small, {"b"}, 2), Sample(small, {"a"}, 1)})->GatherInto(r);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_THAT(names(r), ElementsAre("small"));
    EXPECT_THAT(labelValues(r.families[0]), ElementsAre(ElementsAre("a"), ElementsAre("b")));
  }
}

// A result gathered into again takes what repeats from the last gathering
// and keeps the text around the values; whatever changes between two
// gatherings, it must read and write exactly as a fresh one.
TEST(Gather, RepeatedGatheringMatchesAFreshOne) {
  auto a = NewDesc("a_bytes", "A.", {"y", "x"});
  auto b = NewDesc("b_total", "B.", {"i"});
  auto bad = NewDesc("bad", "Bad.", {"1x"});
  using Samples = std::vector<Metric>;
  auto base = [&](double v) {
    // Collected in the reverse of the written order: x = "2" comes before x = "1", and "z" before
    // the value starting with "y". The line feed and quotes in that value need escaping in the
    // text.
    return Samples{Sample(a, {"p", "2"}, v), Sample(a, {"p", "1"}, v + 1), Sample(b, {"z"}, v + 2),
                   Sample(b, {"y\n\"q\""}, v + 3)};
  };
  auto valued = [&](double v0, double v1, double v2, double v3) {
    return Samples{Sample(a, {"p", "2"}, v0), Sample(a, {"p", "1"}, v1), Sample(b, {"z"}, v2),
                   Sample(b, {"y\n\"q\""}, v3)};
  };
  // Takes the samples by value, so calls can be nested. An outer index counts the sample already
  // inserted: in the round with refused samples, 3 is the place after both a_bytes samples and the
  // bad one.
  auto with = [](Samples s, std::size_t at, Metric m) {
    s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), std::move(m));
    return s;
  };
  auto without = [](Samples s, std::size_t at) {
    s.erase(s.begin() + static_cast<std::ptrdiff_t>(at));
    return s;
  };
  struct Round {
    std::string name;
    Samples samples;
    // Only accepted samples and their labels make the layout. Refused ones may come and go without
    // changing it, and so may values.
    bool sameLayout;  // as the round before
  };
  // The order is part of the test, since each flag compares with the round before. In "another
  // type" the counter is inserted ahead of both b_total gauges, so it sets the family's type and
  // they are refused. In the last change of values, the texts in written order go from 0, -0, 7,
  // NaN to 55, 0, 8, 6: one grows, two shrink and one keeps its length but not its content.
  std::vector<Round> rounds = {
      {"first", base(1), false},
      {"new values", base(2.5), true},
      {"refused samples in between", with(with(base(3), 1, Sample(bad, {"v"}, 9)), 3, Sample(a, {"x"}, 9)), true},
      {"a label value changes", with(base(4), 1, Sample(a, {"q", "2"}, 7)), false},
      {"the same again", with(base(5), 1, Sample(a, {"q", "2"}, 8)), true},
      {"one fewer", without(base(6), 3), false},
      {"a duplicate added", with(base(7), 4, Sample(b, {"z"}, 0)), false},
      {"the duplicate again", with(base(8), 4, Sample(b, {"z"}, 1)), true},
      {"another type", with(base(9), 2, Sample(b, {"w"}, 1, ValueType::Counter)), false},
      {"nothing", {}, false},
      {"first again, a zero first", valued(0, 11, 12, 13), false},
      {"the same values", valued(0, 11, 12, 13), true},
      {"two values change, one to a longer text", valued(10, 12345678.5, 12, 1e-5), true},
      {"zero, negative zero, NaN", valued(0, -0.0, std::nan(""), 1e-5), true},
      {"those again", valued(0, -0.0, std::nan(""), 1e-5), true},
      {"zero and negative zero swapped, a shorter text", valued(-0.0, 0, std::nan(""), 7), true},
      {"texts of the same length after a longer one", valued(0, 55, 6, 8), true},
      {"and those again", valued(0, 55, 6, 8), true},
  };
  GatherResult reused;
  TextWriter writer;
  // The first round expects a different layout, so a gathered result must not have version 0, the
  // value that TextWriter also starts from.
  std::uint64_t lastLayout = 0;
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    // The same samples go through a new result and the reused one. Comparing messages, families
    // and label values separately from the text shows whether a difference comes from gathering or
    // from writing.
    GatherResult fresh = RegistryOf(round.samples)->Gather();
    RegistryOf(round.samples)->GatherInto(reused);
    EXPECT_EQ(reused.err.message(), fresh.err.message());
    EXPECT_EQ(reused.LayoutVersion() == lastLayout, round.sameLayout);
    lastLayout = reused.LayoutVersion();
    ASSERT_EQ(names(reused), names(fresh));
    for (std::size_t f = 0; f < fresh.families.size(); ++f) {
      EXPECT_EQ(reused.families[f].type, fresh.families[f].type);
      EXPECT_EQ(labelValues(reused.families[f]), labelValues(fresh.families[f]));
    }
    std::string expected;
    AppendText(expected, fresh.families);
    // The writer sees only the reused result. Zero and negative zero are equal as numbers but
    // differ in text, and NaN is unequal to itself, so an unchanged value has to be recognised by
    // its bits.
    EXPECT_EQ(writer.Write(reused), expected);
  }
}

// The writer moves the text around values whose text grew or shrank where
// it lies; any mix of longer, shorter and unchanged texts, at the start, the
// end or side by side, must give what a fresh body holds.
TEST(TextWriter, ValuesOfChangingLengthsGiveAFreshBody) {
  auto d = NewDesc("d_bytes", "D.", {"i"});
  // Texts of 1 to 22 bytes.
  const double values[] = {0, 7, -3, 55, 0.5, 12345, 1e-5, 1234567, -0.25, 3.14159, 1.5e300, 9007199254740991,
                           -2.2250738585072014e-308, std::nan("")};
  // A fixed seed makes a failing round repeatable.
  std::mt19937 random(42);
  std::vector<double> current(40, 1);
  GatherResult gathered;
  TextWriter writer;
  for (int round = 0; round < 300; ++round) {
    // Some rounds change one value, some many, some all.
    const std::size_t changes = round % 3 == 0 ? current.size() : 1 + random() % 4;
    // The right side of an assignment is evaluated first, so the value is drawn before the index
    // and the sequence does not depend on the compiler.
    for (std::size_t k = 0; k < changes; ++k) current[random() % current.size()] = values[random() % std::size(values)];
    std::vector<Metric> samples;
    // Padding to two digits makes byte order equal to index order, "00" to "39". The labels are
    // the same in every round, so only values change and the body can be kept.
    for (std::size_t i = 0; i < current.size(); ++i) samples.push_back(Sample(d, {std::string(i < 10 ? "0" : "") + std::to_string(i)}, current[i]));
    RegistryOf(samples)->GatherInto(gathered);
    std::string expected;
    AppendText(expected, gathered.families);
    // Stops at the first difference, because later rounds build on the body that this one left.
    ASSERT_EQ(writer.Write(gathered), expected) << "round " << round;
  }
}

// A label value that differs from the last gathering's in one byte, at any
// place, or only in its length, is a new sample: values are compared a few
// bytes at a time, in words that overlap for most lengths.
TEST(Gather, RepetitionSeesEveryChangedByte) {
  auto d = NewDesc("d_bytes", "D.", {"device", "op"});
  GatherResult reused;
  for (std::size_t length = 1; length <= 20; ++length) {
    const std::string value(length, 'a');
    std::vector<std::string> changed;
    // For length 3 the changed values are "baa", "aba" and "aab", followed by "aaaa" and "aa". For
    // length 1 the shortened value is the empty string.
    for (std::size_t at = 0; at < length; ++at) changed.push_back(std::string(value).replace(at, 1, "b"));
    changed.push_back(value + "a");
    changed.push_back(value.substr(1));
    for (const std::string& other : changed) {
      SCOPED_TRACE(value + " then " + other);
      // Gathered anew before every variant, so that each one is compared with the original and not
      // with the variant before it. A byte missed in the comparison would leave the old value in
      // the result.
      RegistryOf({Sample(d, {value, "Read"}, 1)})->GatherInto(reused);
      RegistryOf({Sample(d, {other, "Read"}, 1)})->GatherInto(reused);
      ASSERT_EQ(reused.families.size(), 1u);
      EXPECT_EQ(labelValues(reused.families[0]), (std::vector<std::vector<std::string>>{{other, "Read"}}));
    }
  }
}

// PutEach gathers exactly what one Put per row does, whether the rows
// repeat the last gathering, change it halfway or hold refused samples.
TEST(MetricSink, PutEachGathersWhatPutDoes) {
  auto d = NewDesc("d_bytes", "D.", {"device", "op"});
  struct Row {
    std::string device, op;
    double value;
  };
  // The second round repeats the labels with some new values. The third departs at its second row,
  // holds one row that is not valid UTF-8 and ends longer than the last gathering. The fourth
  // repeats a sample within itself, and the last has no rows.
  const std::vector<std::vector<Row>> rounds = {
      {{"8:0", "Read", 1}, {"8:0", "Write", 2}, {"8:16", "Read", 3}},
      {{"8:0", "Read", 4}, {"8:0", "Write", 2}, {"8:16", "Read", 5}},
      {{"8:0", "Read", 4}, {"8:1", "Write", 2}, {"\xc0\xaf", "Read", 6}, {"8:16", "Read", 5}, {"x", "", 1}},
      {{"8:0", "Read", 4}, {"8:0", "Read", 7}},
      {},
  };
  // The collectors read this through a reference each time they run, so it has to point at a round
  // before anything is gathered.
  const std::vector<Row>* current = nullptr;
  auto registry = [&](bool each) {
    auto reg = std::make_shared<Registry>();
    // The flag is captured by value because it is a parameter and ends with this call, whereas the
    // descriptor and the current round outlive both registries.
    EXPECT_FALSE(reg->Register(std::make_shared<FuncCollector>([&, each](const MetricSink& sink) {
      std::vector<std::array<std::string_view, 2>> values;
      for (const Row& r : *current) values.push_back({r.device, r.op});
      std::vector<MetricSink::Row> rows;
      // Rows are made once all the arrays are in place, so a row that refers to its array cannot
      // be left behind by a growing vector.
      for (std::size_t i = 0; i < current->size(); ++i) rows.push_back({values[i], (*current)[i].value});
      if (each) {
        sink.PutEach(d, ValueType::Counter, rows);
      } else {
        // The refusal is dropped here, so both ways pass over an invalid row silently and a
        // duplicate is left for the gatherer to report.
        for (const auto& row : rows) (void)sink.Put(d, ValueType::Counter, row.value, row.labelValues);
      }
    })));
    return reg;
  };
  auto byEach = registry(true);
  auto byPut = registry(false);
  // Kept across the rounds, so that each way of putting meets its own last gathering.
  GatherResult each, put;
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    SCOPED_TRACE(round);
    current = &rounds[round];
    byEach->GatherInto(each);
    byPut->GatherInto(put);
    EXPECT_EQ(each.err.message(), put.err.message());
    std::string eachText, putText;
    AppendText(eachText, each.families);
    AppendText(putText, put.families);
    EXPECT_EQ(eachText, putText);
  }
}

// Put checks the label values once, as NewConstMetric would; a sample it
// refuses never reaches the gatherer, so the scrape goes on without it.
TEST(MetricSink, PutRefusesWhatNewConstMetricRefuses) {
  auto d = NewDesc("m", "h", {"a", "b"});
  std::vector<std::string> errors;
  auto reg = std::make_shared<Registry>();
  ASSERT_FALSE(reg->Register(std::make_shared<FuncCollector>([&](const MetricSink& sink) {
    const std::string_view good[] = {"x", "\xc3\xbc"};
    const std::string_view wrongCount[] = {"x"};
    const std::string_view notUtf8[] = {"x", "\xc0\xaf"};
    // Emptied on every collection, so the list holds the three answers of one gathering.
    errors.clear();
    for (std::span<const std::string_view> values : {std::span<const std::string_view>(good), std::span<const std::string_view>(wrongCount), std::span<const std::string_view>(notUtf8)}) {
      // An accepted sample also adds an entry, the empty message, which keeps the answers aligned
      // with the three inputs.
      errors.push_back(sink.Put(d, ValueType::Gauge, 2.5, values).message());
    }
  })));
  GatherResult r = reg->Gather();
  // The two refusals are told to the collector alone; the gathering itself reports no error.
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_THAT(errors, ElementsAre("", R"(metric "m": 1 label values for 2 label names)",
                                  R"(metric "m": value "\xc0\xaf" of label "b" is not valid UTF-8)"));
  ASSERT_EQ(r.families.size(), 1u);
  EXPECT_THAT(labelValues(r.families[0]), ElementsAre(ElementsAre("x", "\xc3\xbc")));

  // A sink made from a function gets the sample as a Metric, values in declared order.
  std::vector<Metric> handed;
  MetricSink toFunction([&handed](Metric&& m) { handed.push_back(std::move(m)); });
  const std::string_view values[] = {"1", "2"};
  EXPECT_FALSE(toFunction.Put(d, ValueType::Counter, 3, values));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_THAT(handed[0].labelValues, ElementsAre("1", "2"));
  EXPECT_EQ(handed[0].type, ValueType::Counter);
}

TEST(Register, UncheckedCollectorIsNeverRefused) {
  Registry reg;
  // Given no descriptors, the collector has nothing to check at registration, so even the same
  // object is accepted twice. A null pointer is still refused.
  auto c = std::make_shared<FuncCollector>([](const MetricSink&) {});
  EXPECT_FALSE(reg.Register(c));
  EXPECT_FALSE(reg.Register(c));
  EXPECT_TRUE(reg.Register(nullptr));
}

TEST(Register, ChecksDescribedDescriptors) {
  auto noop = [](const MetricSink&) {};
  Registry reg;
  // This is the registration that the cases collide with. The collectors put no samples because
  // only their descriptors matter here.
  ASSERT_FALSE(reg.Register(std::make_shared<FuncCollector>(noop, std::vector{NewDesc("m", "h", {"a", "b"})})));

  struct Case {
    std::string name;
    std::shared_ptr<const Desc> desc;
    std::string error;
  };
  // Label names are compared without regard to their declared order, so {"b", "a"} counts as the
  // same descriptor as {"a", "b"}. A shared name with other labels or help is a different error
  // from an exact repetition.
  std::vector<Case> cases = {
      {"invalid", NewDesc("n", "h", {"a", "a"}), R"(descriptor "n" is invalid: label name "a" is repeated)"},
      {"same again", NewDesc("m", "h", {"b", "a"}), R"(descriptor "m" is already registered)"},
      {"other help", NewDesc("m", "other", {"a", "b"}), "other label names or another help text"},
      {"other labels", NewDesc("m", "h", {"a"}), "other label names or another help text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = reg.Register(std::make_shared<FuncCollector>(noop, std::vector{c.desc}));
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(c.error));
  }
  // The first case was refused under this name with other labels. That this succeeds shows that a
  // refused registration leaves nothing behind.
  EXPECT_FALSE(reg.Register(std::make_shared<FuncCollector>(noop, std::vector{NewDesc("n", "h", {})})));
}

TEST(NewConstMetric, RefusesWrongCountAndInvalidUtf8) {
  auto d = NewDesc("m", "h", {"a", "b"});
  auto [ok, okErr] = NewConstMetric(d, ValueType::Gauge, 2.5, {"x", "ü"});
  ASSERT_FALSE(okErr);
  EXPECT_EQ(ok.value, 2.5);
  EXPECT_THAT(ok.labelValues, ElementsAre("x", "ü"));

  EXPECT_EQ(NewConstMetric(d, ValueType::Gauge, 1, {"x"}).err.message(), R"(metric "m": 1 label values for 2 label names)");
  // The bytes C0 AF are an overlong form of "/", which UTF-8 forbids although they have the shape
  // of a two-byte sequence.
  EXPECT_EQ(NewConstMetric(d, ValueType::Gauge, 1, {"x", "\xc0\xaf"}).err.message(),
            R"(metric "m": value "\xc0\xaf" of label "b" is not valid UTF-8)");
}

}  // namespace
}  // namespace prom
