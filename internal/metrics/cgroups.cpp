#include "internal/metrics/cgroups.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>

#include "internal/metrics/line_reader.h"

namespace metrics {
namespace {

constexpr double kNanosecondsPerSecond = 1000000000.0;

// Read failures go straight to standard output, one whole line per write so
// that concurrent scrapes never interleave them. A closed standard output is
// ignored.
void printLine(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Closes on every path out of the scope that opened the file.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int openReadOnly(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

errors::Result<std::uint64_t> parseUint(std::string_view text) {
  std::uint64_t value = 0;
  bool digitsOnly = !text.empty();
  for (char c : text) digitsOnly = digitsOnly && c >= '0' && c <= '9';
  if (!digitsOnly) return {0, errors::Errorf("parsing \"{}\": invalid syntax", text)};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return {0, errors::Errorf("parsing \"{}\": value out of range", text)};
  if (ec != std::errc() || end != text.data() + text.size()) {
    return {0, errors::Errorf("parsing \"{}\": invalid syntax", text)};
  }
  return {value, {}};
}

std::optional<BlkIOLine> parseBlkIOLine(std::string_view line) {
  std::string_view fields[3];
  std::size_t count = 0;
  std::size_t i = 0;
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (true) {
    while (i < line.size() && space(line[i])) i++;
    if (i == line.size()) break;
    std::size_t start = i;
    while (i < line.size() && !space(line[i])) i++;
    if (count == 3) return std::nullopt;
    fields[count++] = line.substr(start, i - start);
  }
  if (count != 3) return std::nullopt;
  auto [bytes, err] = parseUint(fields[2]);
  if (err) return std::nullopt;
  return BlkIOLine{fields[0], fields[1], bytes};
}

errors::Result<std::uint64_t> readUintFromFile(const std::string& path) {
  FileDescriptor fd(openReadOnly(path));
  if (fd.get() < 0) return {0, errors::PathError("open", path, errno)};
  LineReader reader(fd.get(), path);
  std::string_view line;
  if (!reader.Next(line)) return {0, reader.Err()};
  auto [value, err] = parseUint(line);
  if (err) return {0, errors::Errorf("failed to parse uint from {}: {}", path, err)};
  return {value, {}};
}

CgroupCollector::CgroupCollector(std::string root, std::shared_ptr<baseMetrics> cpuUsage,
                                 std::shared_ptr<baseMetrics> memoryUsage, std::shared_ptr<baseMetrics> blkioStats)
    : cpuUsage(std::move(cpuUsage)),
      memoryUsage(std::move(memoryUsage)),
      blkioStats(std::move(blkioStats)),
      cpuPath(root + "/cpuacct/cpuacct.usage"),
      memoryPath(root + "/memory/memory.usage_in_bytes"),
      blkioPath(root + "/blkio/blkio.throttle.io_service_bytes") {}

void CgroupCollector::Collect(const prom::MetricSink& sink) {
  collectCPUUsage(sink);
  collectMemoryUsage(sink);
  collectBlkIOStats(sink);
}

void CgroupCollector::collectCPUUsage(const prom::MetricSink& sink) const {
  auto [nanoseconds, err] = readUintFromFile(cpuPath);
  if (err) {
    printLine("Failed to read CPU usage: " + err.message() + "\n");
    return;
  }
  cpuUsage->collect(sink, {"cpuacct", "/"}, static_cast<double>(nanoseconds) / kNanosecondsPerSecond);
}

void CgroupCollector::collectMemoryUsage(const prom::MetricSink& sink) const {
  auto [bytes, err] = readUintFromFile(memoryPath);
  if (err) {
    printLine("Failed to read memory usage: " + err.message() + "\n");
    return;
  }
  memoryUsage->collect(sink, {"memory", "/"}, static_cast<double>(bytes));
}

void CgroupCollector::collectBlkIOStats(const prom::MetricSink& sink) const {
  FileDescriptor fd(openReadOnly(blkioPath));
  if (fd.get() < 0) {
    printLine("Failed to read blkio stats: " + errors::PathError("open", blkioPath, errno).message() + "\n");
    return;
  }
  // A read error or an over-long line ends the file quietly; what was read stays.
  LineReader reader(fd.get(), blkioPath);
  std::string_view line;
  while (reader.Next(line)) {
    if (auto parsed = parseBlkIOLine(line)) {
      blkioStats->collect(sink, {"blkio", "/", std::string(parsed->device), std::string(parsed->operation)},
                          static_cast<double>(parsed->bytes));
    }
  }
}

std::shared_ptr<CgroupCollector> NewCgroupCollector(std::string_view root) {
  auto family = [](std::string name, std::string help, std::vector<std::string> labels) {
    return NewMetrics(prom::NewDesc(std::move(name), std::move(help), labels), labels);
  };
  return std::make_shared<CgroupCollector>(
      std::string(root),
      family("cgroup_cpu_usage_seconds_total", "Total CPU usage in seconds.", {"controller", "cgroup"}),
      family("cgroup_memory_usage_bytes", "Memory usage in bytes.", {"controller", "cgroup"}),
      family("cgroup_blkio_bytes_total", "Block I/O statistics in bytes.", {"controller", "cgroup", "device", "operation"}));
}

// The service's one collector is in place before the entry point runs.
[[maybe_unused]] const bool registered = [] {
  exporter::globalRegistry().Register(NewCgroupCollector());
  return true;
}();

}  // namespace metrics
