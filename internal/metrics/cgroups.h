#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/exporter/registry.h"
#include "internal/metrics/metrics.h"
#include "platform/errors/error.h"

namespace metrics {

inline constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

// Reads the root cgroup's CPU time, memory in use and block I/O bytes afresh
// on every scrape. Immutable after construction, so scrapes run side by side.
class CgroupCollector : public exporter::Metric {
 public:
  CgroupCollector(std::string root, std::shared_ptr<baseMetrics> cpuUsage, std::shared_ptr<baseMetrics> memoryUsage,
                  std::shared_ptr<baseMetrics> blkioStats);

  void Collect(const prom::MetricSink& sink) override;

 private:
  void collectCPUUsage(const prom::MetricSink& sink) const;
  void collectMemoryUsage(const prom::MetricSink& sink) const;
  void collectBlkIOStats(const prom::MetricSink& sink) const;

  std::shared_ptr<baseMetrics> cpuUsage;
  std::shared_ptr<baseMetrics> memoryUsage;
  std::shared_ptr<baseMetrics> blkioStats;
  std::string cpuPath;
  std::string memoryPath;
  std::string blkioPath;
};

// root is the cgroup mount point; the service always uses kCgroupRoot.
std::shared_ptr<CgroupCollector> NewCgroupCollector(std::string_view root = kCgroupRoot);

// The first line of the file as an unsigned decimal number. An empty file
// gives 0; a first line that cannot be read (read error, longer than the
// line limit) is an error, never a silent 0.
errors::Result<std::uint64_t> readUintFromFile(const std::string& path);

// Pure parsing, kept apart from the reading.
errors::Result<std::uint64_t> parseUint(std::string_view text);

struct BlkIOLine {
  std::string_view device;
  std::string_view operation;
  std::uint64_t bytes;
};
// A per-device line "major:minor Operation bytes"; nullopt for any other
// line (the grand-total line, a count that does not parse, extra fields).
std::optional<BlkIOLine> parseBlkIOLine(std::string_view line);

// Longest line content a reader accepts before its line feed.
inline constexpr std::size_t kMaxLineLength = 65535;

}  // namespace metrics
