/*
 * Pins the exact bytes that the number, text format 0.0.4 and OpenMetrics writers append to a
 * string. Numbers are checked twice: against a table of hand-written texts, then against
 * std::to_chars over a reproducible run of integral values. The two format tests push samples
 * through a registry and its Gather, so their expected text depends on the order gathering gives
 * as well as on the writer. A change to spacing, escaping, ordering or number form therefore shows
 * up here as a string mismatch.
 */
#include "platform/prom/exposition.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "platform/prom/test_collector.h"

namespace prom {
namespace {

using testing::RegistryOf;
using testing::Sample;

TEST(AppendFloat, WritesShortestTextInTheRightForm) {
  struct Case {
    double value;
    const char* text;
  };
  // Rows sit on both sides of each switch of form. Exponents -4 to 5 are written plain: 0.0001 and
  // 999999 stay as they are, while 0.00001 and 1e6 turn scientific. 0.00012 has digits "12" and
  // exponent -4, so three zeros follow "0." before them. 2^53 - 1 is the last value the integral
  // path takes; 2^53 goes through to_chars.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {4096, "4096"},
      {12.3456789, "12.3456789"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {-0.000015, "-1.5e-05"},
      {999999, "999999"},
      {123456.75, "123456.75"},
      {1e6, "1e+06"},
      {1048576, "1.048576e+06"},
      {-1048576, "-1.048576e+06"},
      {1000001, "1.000001e+06"},
      {1e15, "1e+15"},
      {9007199254740991.0, "9.007199254740991e+15"},  // 2^53 - 1
      {9007199254740992.0, "9.007199254740992e+15"},
      {9007199254740994.0, "9.007199254740994e+15"},
      {1.2e9, "1.2e+09"},
      {18446744073.709553, "1.8446744073709553e+10"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {1e21, "1e+21"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    // The leading "x" must survive: AppendFloat adds to the string and doesn't replace it.
    std::string out = "x";
    AppendFloat(out, c.value);
    EXPECT_EQ(out, std::string("x") + c.text) << c.text;
  }
}

// Integral values take a path of their own; the digits must still be the
// shortest that read back, as the scientific form of to_chars gives them.
TEST(AppendFloat, IntegralValuesKeepTheShortestDigits) {
  // The fixed start and wrapping unsigned arithmetic give the same values on each run, so a
  // failure can be repeated.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Every magnitude up to 2^54, and runs of trailing zeros.
    std::uint64_t n = (state >> 10) >> (state % 54);
    // Adds up to three zeros. The bound is tested before each multiplication, so n stays below 10
    // * 2^50, which is still under 2^54 and cannot overflow.
    for (int zeros = static_cast<int>(state >> 60) % 4; zeros > 0 && n < (1ull << 50); --zeros) n *= 10;
    // Above 2^53 the conversion may round, so v, not n, is what both texts are made from.
    double v = static_cast<double>(n) * ((state & 0x100) ? -1 : 1);
    // A zero n with the minus sign gives -0.0, which is written "0"; the steps below would turn
    // "-0e+00" into a lone "-". The table above covers both 0 and 1.
    if (v == 0 || v == 1) continue;
    std::string out;
    AppendFloat(out, v);
    char sci[64];
    char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    std::string expected(sci, end), digits;
    // This views expected's own buffer, so it has to be read to the end before expected is
    // assigned again below.
    std::string_view mantissa(expected.data(), expected.find('e'));
    for (char c : mantissa) {
      if (c != '.') digits += c;
    }
    // atoi starts just after the 'e' and accepts the sign and leading zero, so "+03" gives 3.
    int exponent = std::atoi(expected.c_str() + expected.find('e') + 1);
    if (exponent < 6) {
      // Written plain: the integer itself.
      digits.resize(static_cast<std::size_t>(exponent + 1 + (v < 0)), '0');
      // For -1200, "-1.2e+03" leaves "-12" and exponent 3; padding to 3 + 1 + 1 characters, the
      // last for the sign, gives "-1200".
      expected = digits;
    }
    ASSERT_EQ(out, expected) << n;
  }
}

TEST(AppendText, WritesFamiliesByteForByte) {
  // Labels are declared with controller before cgroup but come out sorted by name, each value
  // still beside its own label.
  auto blkio = NewDesc("cgroup_blkio_bytes_total", "Block I/O statistics in bytes.",
                       {"controller", "cgroup", "device", "operation"});
  auto cpu = NewDesc("cgroup_cpu_usage_seconds_total", "Total CPU usage in seconds.", {"controller", "cgroup"});
  auto odd = NewDesc("odd", "Help with \\ and \"quotes\"\nand a line feed.", {"v"});
  auto counter = NewDesc("requests", "R.", {});
  auto untyped = NewDesc("thing", "", {});
  // Samples go in unsorted and come out by family name, then by label values compared as text,
  // which puts "253:0" before "8:0".
  GatherResult r = RegistryOf({
                                  Sample(cpu, {"cpuacct", "/"}, 12.3456789),
                                  Sample(blkio, {"blkio", "/", "8:0", "Write"}, 1.2e9),
                                  Sample(blkio, {"blkio", "/", "253:0", "Read"}, 4096),
                                  Sample(blkio, {"blkio", "/", "8:0", "Async"}, 0),
                                  Sample(odd, {"a\\b\"c\nd"}, -1.5),
                                  Sample(counter, {}, 7, ValueType::Counter),
                                  Sample(untyped, {}, 1, ValueType::Untyped),
                              })
                       ->Gather();
  ASSERT_FALSE(r.err) << r.err.message();
  // A family the gatherer never saw a sample of, built by hand, is left out.
  r.families.push_back(Family{"zzz", "Z.", ValueType::Gauge, {}});

  std::string out;
  AppendText(out, r.families);
  // Quotes are escaped in the label value but not in the help text, and an empty help still leaves
  // the space after the name.
  EXPECT_EQ(out,
            "# HELP cgroup_blkio_bytes_total Block I/O statistics in bytes.\n"
            "# TYPE cgroup_blkio_bytes_total gauge\n"
            "cgroup_blkio_bytes_total{cgroup=\"/\",controller=\"blkio\",device=\"253:0\",operation=\"Read\"} 4096\n"
            "cgroup_blkio_bytes_total{cgroup=\"/\",controller=\"blkio\",device=\"8:0\",operation=\"Async\"} 0\n"
            "cgroup_blkio_bytes_total{cgroup=\"/\",controller=\"blkio\",device=\"8:0\",operation=\"Write\"} 1.2e+09\n"
            "# HELP cgroup_cpu_usage_seconds_total Total CPU usage in seconds.\n"
            "# TYPE cgroup_cpu_usage_seconds_total gauge\n"
            "cgroup_cpu_usage_seconds_total{cgroup=\"/\",controller=\"cpuacct\"} 12.3456789\n"
            "# HELP odd Help with \\\\ and \"quotes\"\\nand a line feed.\n"
            "# TYPE odd gauge\n"
            "odd{v=\"a\\\\b\\\"c\\nd\"} -1.5\n"
            "# HELP requests R.\n"
            "# TYPE requests counter\n"
            "requests 7\n"
            "# HELP thing \n"
            "# TYPE thing untyped\n"
            "thing 1\n");
}

TEST(AppendOpenMetrics, WritesFamiliesByteForByte) {
  // A gauge ending in "_total" is announced as unknown under its full name, and gets no UNIT line
  // because "_bytes" isn't at the end.
  auto blkio = NewDesc("cgroup_blkio_bytes_total", "Block I/O statistics in bytes.",
                       {"controller", "cgroup", "device", "operation"});
  auto cpu = NewDesc("cgroup_cpu_usage_seconds_total", "Total CPU usage in seconds.", {"controller", "cgroup"});
  auto mem = NewDesc("cgroup_memory_usage_bytes", "Memory usage in bytes.", {"controller", "cgroup"});
  // The suffix match includes the underscore, so "_kilobytes" doesn't count as "_bytes".
  auto kilobytes = NewDesc("cache_kilobytes", "Not a base unit.", {});
  auto requests = NewDesc("http_requests_total", "Answers by \"code\".", {"code"});
  // "_total" is taken off before the unit is looked for, so the header name process_cpu_seconds
  // yields the unit seconds while the sample keeps its full name.
  auto cpuCounter = NewDesc("process_cpu_seconds_total", "CPU time.", {});
  // The reverse case: the header says restarts and the sample gains "_total".
  auto bare = NewDesc("restarts", "Named without the suffix.", {});
  auto odd = NewDesc("odd", "Help with \\ and \"quotes\"\nand a line feed.", {"v"});
  auto untyped = NewDesc("thing", "", {});
  GatherResult r = RegistryOf({
                                  Sample(cpu, {"cpuacct", "/"}, 12.3456789),
                                  Sample(mem, {"memory", "/"}, 1.2e9),
                                  Sample(blkio, {"blkio", "/", "8:0", "Read"}, 4096),
                                  Sample(kilobytes, {}, 5),
                                  Sample(requests, {"200"}, 7, ValueType::Counter),
                                  Sample(requests, {"429"}, 1e-05, ValueType::Counter),
                                  Sample(cpuCounter, {}, 0.5, ValueType::Counter),
                                  Sample(bare, {}, 3, ValueType::Counter),
                                  Sample(odd, {"a\\b\"c\nd"}, -std::numeric_limits<double>::infinity()),
                                  Sample(untyped, {}, std::nan(""), ValueType::Untyped),
                              })
                       ->Gather();
  ASSERT_FALSE(r.err) << r.err.message();
  // With no samples, this family must leave no header lines either.
  r.families.push_back(Family{"zzz", "Z.", ValueType::Gauge, {}});

  std::string out = "x";
  AppendOpenMetrics(out, r.families);
  // Unlike in the 0.0.4 format, quotes in help texts are escaped here.
  EXPECT_EQ(out,
            "x"
            "# HELP cache_kilobytes Not a base unit.\n"
            "# TYPE cache_kilobytes gauge\n"
            "cache_kilobytes 5\n"
            "# HELP cgroup_blkio_bytes_total Block I/O statistics in bytes.\n"
            "# TYPE cgroup_blkio_bytes_total unknown\n"
            "cgroup_blkio_bytes_total{cgroup=\"/\",controller=\"blkio\",device=\"8:0\",operation=\"Read\"} 4096\n"
            "# HELP cgroup_cpu_usage_seconds_total Total CPU usage in seconds.\n"
            "# TYPE cgroup_cpu_usage_seconds_total unknown\n"
            "cgroup_cpu_usage_seconds_total{cgroup=\"/\",controller=\"cpuacct\"} 12.3456789\n"
            "# HELP cgroup_memory_usage_bytes Memory usage in bytes.\n"
            "# TYPE cgroup_memory_usage_bytes gauge\n"
            "# UNIT cgroup_memory_usage_bytes bytes\n"
            "cgroup_memory_usage_bytes{cgroup=\"/\",controller=\"memory\"} 1.2e+09\n"
            "# HELP http_requests Answers by \\\"code\\\".\n"
            "# TYPE http_requests counter\n"
            "http_requests_total{code=\"200\"} 7\n"
            "http_requests_total{code=\"429\"} 1e-05\n"
            "# HELP odd Help with \\\\ and \\\"quotes\\\"\\nand a line feed.\n"
            "# TYPE odd gauge\n"
            "odd{v=\"a\\\\b\\\"c\\nd\"} -Inf\n"
            "# HELP process_cpu_seconds CPU time.\n"
            "# TYPE process_cpu_seconds counter\n"
            "# UNIT process_cpu_seconds seconds\n"
            "process_cpu_seconds_total 0.5\n"
            "# HELP restarts Named without the suffix.\n"
            "# TYPE restarts counter\n"
            "restarts_total 3\n"
            "# HELP thing \n"
            "# TYPE thing unknown\n"
            "thing NaN\n"
            "# EOF\n");

  // The closing "# EOF" line is written even when there are no families.
  std::string empty;
  AppendOpenMetrics(empty, {});
  EXPECT_EQ(empty, "# EOF\n");
}

}  // namespace
}  // namespace prom
