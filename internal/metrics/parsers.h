#pragma once

// The kernel's cgroup and /proc files as text, parsed: pure functions over
// the text, kept apart from the reading so that tables of inline strings
// test them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace metrics {

errors::Result<std::uint64_t> parseUint(std::string_view text);

struct BlkIOLine {
  std::string_view device;
  std::string_view operation;
  std::uint64_t bytes;
};
// A per-device line "major:minor Operation bytes"; nullopt for any other
// line (the grand-total line, a count that does not parse, extra fields).
std::optional<BlkIOLine> parseBlkIOLine(std::string_view line);
// Bytes past its text that takeBlkIOLines may read.
inline constexpr std::size_t kBlkIOLinesSlack = 64;
// What parseBlkIOLine takes from each line of the text from p to end (lines
// end at line feeds), into out until it is full; p moves past the lines
// looked at. kBlkIOLinesSlack bytes after end must be readable: the lines
// are read 32 bytes at a time.
std::size_t takeBlkIOLines(const char*& p, const char* end, std::span<BlkIOLine> out);

// cpu.stat of the unified layout: usage_usec, in microseconds. The error
// is the reason alone ("no usage_usec"); the caller names the file.
errors::Result<std::uint64_t> parseCPUStat(std::string_view text);

struct MemoryStat {
  std::uint64_t anon;
  std::uint64_t file;
};
// memory.stat of the unified layout: the anon and file keys, both needed.
errors::Result<MemoryStat> parseMemoryStat(std::string_view text);

// One line of io.stat: "major:minor key=value ...". A key the line lacks,
// or whose value is not a 64-bit count, is left empty.
struct IOStatLine {
  std::string_view device;
  std::optional<std::uint64_t> rbytes;
  std::optional<std::uint64_t> wbytes;
  std::optional<std::uint64_t> dbytes;
};
// nullopt unless the line is a device number followed by key=value words.
std::optional<IOStatLine> parseIOStatLine(std::string_view line);

// cpu.stat's throttling keys: nr_periods, nr_throttled and the throttled
// time under timeKey (throttled_usec on the unified layout, throttled_time
// in nanoseconds on v1), as read. nullopt without nr_periods: a cgroup
// without a CPU limit's controller (the unified root, one whose parent
// does not hand it the cpu controller) has none of them.
struct CPUThrottling {
  std::uint64_t periods;
  std::uint64_t throttledPeriods;
  std::uint64_t throttledTime;
};
errors::Result<std::optional<CPUThrottling>> parseCPUThrottling(std::string_view text, std::string_view timeKey);

// The value of the first "key value" line for key (memory.oom_control's
// oom_kill, /proc/vmstat's oom_kill): absent or unparsable is the error.
errors::Result<std::uint64_t> parseKeyedCount(std::string_view text, std::string_view key);
// The same, nullopt when no line has the key (v1's memory.stat has no
// total_swap without swap accounting); a value that does not parse is
// the error.
errors::Result<std::optional<std::uint64_t>> parseOptionalKeyedCount(std::string_view text, std::string_view key);

// memory.events of the unified layout: the oom and oom_kill keys.
struct MemoryEvents {
  std::uint64_t oom;
  std::uint64_t oomKill;
};
errors::Result<MemoryEvents> parseMemoryEvents(std::string_view text);

// A memory limit in bytes, from memory.max or memory.limit_in_bytes;
// nullopt for none: "max", "-1", or v1's page-counter maximum (the
// largest signed 64-bit count rounded down to a page).
errors::Result<std::optional<std::uint64_t>> parseMemoryLimit(std::string_view text, std::uint64_t pageSize);

// cpu.max, "quota period" in microseconds, as cores (quota / period);
// nullopt for a quota of "max".
errors::Result<std::optional<double>> parseCPUMax(std::string_view text);
// v1's cpu.cfs_quota_us: microseconds per period, nullopt for -1 (none).
errors::Result<std::optional<std::uint64_t>> parseCFSQuota(std::string_view text);

// memory.stat of the unified layout: anon + file (the usage family's
// figure) minus inactive_file, at least 0.
errors::Result<std::uint64_t> parseUnifiedWorkingSet(std::string_view text);

// A pressure file (cpu.pressure, /proc/pressure/io): the total= of its
// "some" line and of its "full" line, in microseconds. A kernel without
// the full line for cpu leaves it empty.
struct Pressure {
  std::uint64_t some;
  std::optional<std::uint64_t> full;
};
errors::Result<Pressure> parsePressure(std::string_view text);

// Longest line content a reader accepts before its line feed.
inline constexpr std::size_t kMaxLineLength = 65535;
// Largest unified-layout stat file read whole; io.stat of a thousand
// devices with every io controller's keys is about a quarter of this.
inline constexpr std::size_t kMaxStatFileSize = 1 << 20;

// Cuts the first line off text; a last line without a line feed counts.
std::string_view nextLine(std::string_view& text);

// The count on the first line of text, taken as a line reader takes it:
// an empty file is 0, a carriage return before the line feed is dropped.
// Errors name path.
errors::Result<std::uint64_t> firstLineUint(std::string_view text, const std::string& path);

}  // namespace metrics
