#include "platform/prom/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
    std::string out = "x";
    AppendFloat(out, c.value);
    EXPECT_EQ(out, std::string("x") + c.text) << c.text;
  }
}

TEST(AppendText, WritesFamiliesByteForByte) {
  auto blkio = NewDesc("cgroup_blkio_bytes_total", "Block I/O statistics in bytes.",
                       {"controller", "cgroup", "device", "operation"});
  auto cpu = NewDesc("cgroup_cpu_usage_seconds_total", "Total CPU usage in seconds.", {"controller", "cgroup"});
  auto odd = NewDesc("odd", "Help with \\ and \"quotes\"\nand a line feed.", {"v"});
  auto counter = NewDesc("requests", "R.", {});
  auto untyped = NewDesc("thing", "", {});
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

}  // namespace
}  // namespace prom
