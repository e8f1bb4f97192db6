// The cgroup file parsers: the line reader over a descriptor, then every line
// through the counter and block I/O line parsers, as the collector reads them.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/metrics/cgroups.h"
#include "internal/metrics/line_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = memfd_create("fuzz-cgroup", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    return 0;
  }
  metrics::LineReader reader(fd, "fuzz");
  std::string_view line;
  while (reader.Next(line)) {
    if (line.size() > metrics::kMaxLineLength) std::abort();
    (void)metrics::parseUint(line);
    if (auto parsed = metrics::parseBlkIOLine(line)) {
      if (parsed->device.empty() || parsed->operation.empty()) std::abort();
    }
  }
  return 0;
}
