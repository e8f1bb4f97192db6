// The extra_metrics parsers over one file's text, as the collector hands
// each its whole file: none may crash, and what they return must be a
// figure the exposition can carry.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/metrics/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)metrics::parseCPUThrottling(text, "throttled_usec");
  // A key that is there reads the same whether it may be absent or not.
  auto [kills, killsErr] = metrics::parseKeyedCount(text, "oom_kill");
  if (auto [maybe, maybeErr] = metrics::parseOptionalKeyedCount(text, "oom_kill"); !killsErr && maybe != kills) {
    std::abort();
  }
  (void)metrics::parseMemoryEvents(text);
  (void)metrics::parseCFSQuota(text);
  (void)metrics::parsePressure(text);
  // v1 writes its unlimited value; it must never come back as a limit.
  if (auto [limit, err] = metrics::parseMemoryLimit(text, 4096); limit && *limit >= 9223372036854771712u) std::abort();
  if (auto [cores, err] = metrics::parseCPUMax(text); cores && (!std::isfinite(*cores) || *cores < 0)) std::abort();
  auto [memory, memoryErr] = metrics::parseMemoryStat(text);
  auto [workingSet, workingSetErr] = metrics::parseUnifiedWorkingSet(text);
  // Never more than the usage it is taken from.
  if (!memoryErr && !workingSetErr && workingSet > memory.anon && workingSet - memory.anon > memory.file) std::abort();
  return 0;
}
