#include "internal/metrics/cgroups.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/cgroup-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string write(const std::string& relative, const std::string& content) const {
    fs::path p = fs::path(path_) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::string path_;
};

TEST(ReadUintFromFile, FirstLineOnly) {
  struct Case {
    std::string content;
    std::uint64_t want;
    std::string errorPart;  // empty: no error
  } cases[] = {
      {"", 0, ""},
      {"12345678900\n", 12345678900, ""},
      {"18446744073709551615", 18446744073709551615u, ""},
      {"42\r\n", 42, ""},
      {"1048576\n999\n", 1048576, ""},
      {std::string(65534, '0') + "7\n", 7, ""},
      {"18446744073709551616\n", 0, "parsing \"18446744073709551616\": value out of range"},
      {"-5\n", 0, "parsing \"-5\": invalid syntax"},
      {" 5\n", 0, "invalid syntax"},
      {"\n5\n", 0, "parsing \"\": invalid syntax"},
      {"12x", 0, "invalid syntax"},
      {std::string(70000, '1'), 0, "line too long"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.write("value", c.content);
    auto [value, err] = metrics::readUintFromFile(path);
    if (c.errorPart.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(value, c.want);
    } else {
      ASSERT_TRUE(err) << c.content.substr(0, 40);
      EXPECT_NE(err.message().find(c.errorPart), std::string::npos) << err.message();
      if (c.errorPart != "line too long") {
        EXPECT_EQ(err.message().rfind("failed to parse uint from " + path + ": ", 0), 0u);
      }
    }
  }
}

TEST(ReadUintFromFile, OpenErrorNamesPathAndReason) {
  auto [value, err] = metrics::readUintFromFile("/nonexistent/cpuacct.usage");
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(err.message(), "open /nonexistent/cpuacct.usage: no such file or directory");
}

TEST(ReadUintFromFile, ReadErrorIsAFailure) {
  TempDir dir;
  fs::create_directories(dir.path() + "/d");
  auto [value, err] = metrics::readUintFromFile(dir.path() + "/d");
  EXPECT_EQ(err.message(), "read " + dir.path() + "/d: is a directory");
}

TEST(ParseBlkIOLine, OnlyThreeFieldLinesWithACount) {
  struct Case {
    std::string line;
    bool ok;
    std::string device, operation;
    std::uint64_t bytes;
  } cases[] = {
      {"8:0 Read 4096", true, "8:0", "Read", 4096},
      {"8:0  Read\t7", true, "8:0", "Read", 7},
      {"  253:0 Total 0  ", true, "253:0", "Total", 0},
      {"Total 123", false, "", "", 0},
      {"8:0 Read 12x", false, "", "", 0},
      {"8:0 Read 1 extra", false, "", "", 0},
      {"8:0 Read -1", false, "", "", 0},
      {"", false, "", "", 0},
  };
  for (const auto& c : cases) {
    auto parsed = metrics::parseBlkIOLine(c.line);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->device, c.device);
    EXPECT_EQ(parsed->operation, c.operation);
    EXPECT_EQ(parsed->bytes, c.bytes);
  }
}

struct Sample {
  std::string name;
  std::vector<std::string> labels;
  double value;
};

std::vector<Sample> collect(metrics::CgroupCollector& collector) {
  std::vector<Sample> samples;
  collector.Collect([&](prom::Metric&& m) { samples.push_back({m.desc->FqName(), m.labelValues, m.value}); });
  return samples;
}

TEST(CgroupCollector, EmitsOneSamplePerValueInFileOrder) {
  TempDir dir;
  dir.write("cpuacct/cpuacct.usage", "12345678900\n");
  dir.write("memory/memory.usage_in_bytes", "1200000000\n");
  dir.write("blkio/blkio.throttle.io_service_bytes",
            "8:0 Read 4096\r\n8:0 Write 12x\n253:0 Async 7\nmalformed line\nTotal 4103");
  auto collector = metrics::NewCgroupCollector(dir.path());
  testing::internal::CaptureStdout();
  auto samples = collect(*collector);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0].name, "cgroup_cpu_usage_seconds_total");
  EXPECT_EQ(samples[0].labels, (std::vector<std::string>{"cpuacct", "/"}));
  EXPECT_DOUBLE_EQ(samples[0].value, 12.3456789);
  EXPECT_EQ(samples[1].name, "cgroup_memory_usage_bytes");
  EXPECT_EQ(samples[1].labels, (std::vector<std::string>{"memory", "/"}));
  EXPECT_EQ(samples[1].value, 1200000000.0);
  EXPECT_EQ(samples[2].labels, (std::vector<std::string>{"blkio", "/", "8:0", "Read"}));
  EXPECT_EQ(samples[2].value, 4096.0);
  EXPECT_EQ(samples[3].labels, (std::vector<std::string>{"blkio", "/", "253:0", "Async"}));
}

TEST(CgroupCollector, UnreadableFilesAreReportedOnStandardOutputAndLeftOut) {
  TempDir dir;
  dir.write("cpuacct/cpuacct.usage", "-5\n");
  auto collector = metrics::NewCgroupCollector(dir.path());
  testing::internal::CaptureStdout();
  auto samples = collect(*collector);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(samples.empty());
  EXPECT_EQ(out, "Failed to read CPU usage: failed to parse uint from " + dir.path() +
                     "/cpuacct/cpuacct.usage: parsing \"-5\": invalid syntax\n"
                     "Failed to read memory usage: open " + dir.path() +
                     "/memory/memory.usage_in_bytes: no such file or directory\n"
                     "Failed to read blkio stats: open " + dir.path() +
                     "/blkio/blkio.throttle.io_service_bytes: no such file or directory\n");
}

TEST(CgroupCollector, OverLongBlkIOLineEndsReadingQuietly) {
  TempDir dir;
  dir.write("cpuacct/cpuacct.usage", "");
  dir.write("memory/memory.usage_in_bytes", "");
  dir.write("blkio/blkio.throttle.io_service_bytes", "8:0 Read 1\n" + std::string(70000, 'x') + "\n8:0 Write 2\n");
  auto collector = metrics::NewCgroupCollector(dir.path());
  testing::internal::CaptureStdout();
  auto samples = collect(*collector);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(samples.size(), 3u);  // cpu 0, memory 0, one blkio line
  EXPECT_EQ(samples[0].value, 0.0);
  EXPECT_EQ(samples[2].labels[3], "Read");
}

}  // namespace
