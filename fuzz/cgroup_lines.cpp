// The cgroup file parsers: the line reader over a file, then every line
// through the counter and block I/O line parsers, as the collector reads them;
// and the block I/O lines taken in batches, which must match them line by line.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/cgroup_file.h"
#include "internal/metrics/line_reader.h"
#include "internal/metrics/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = memfd_create("fuzz-cgroup", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  metrics::CgroupFile file(path);
  if (!file.Opened()) return 0;
  metrics::LineReader reader(file);
  std::string_view line;
  while (reader.Next(line)) {
    if (line.size() > metrics::kMaxLineLength) std::abort();
    (void)metrics::parseUint(line);
    if (auto parsed = metrics::parseBlkIOLine(line)) {
      if (parsed->device.empty() || parsed->operation.empty()) std::abort();
    }
  }
  // The batches read past the text: it sits in a buffer with that slack.
  std::string padded(reinterpret_cast<const char*>(data), size);
  // Bytes that would lengthen a field, end one or end the line if they were taken.
  for (std::size_t k = 0; k < metrics::kBlkIOLinesSlack; ++k) padded.push_back("7 \n9x"[k % 5]);
  std::vector<metrics::BlkIOLine> batched;
  metrics::BlkIOLine batch[7];
  for (const char *p = padded.data(), *end = p + size; p < end;) {
    std::size_t taken = metrics::takeBlkIOLines(p, end, batch);
    batched.insert(batched.end(), batch, batch + taken);
  }
  std::size_t i = 0;
  for (std::string_view rest(padded.data(), size); !rest.empty();) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    auto parsed = metrics::parseBlkIOLine(line);
    if (!parsed) continue;
    if (i == batched.size() || batched[i].device != parsed->device || batched[i].operation != parsed->operation ||
        batched[i].bytes != parsed->bytes) {
      std::abort();
    }
    ++i;
  }
  if (i != batched.size()) std::abort();
  return 0;
}
