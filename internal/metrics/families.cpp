/*
 * Turns the text of cgroup and host files into samples, driven by tables. Each group pairs its
 * families with one list of Source rows per layout; a row names a file and the function that
 * parses it and emits by index into the group's families. At compile time flatten joins the rows
 * of all groups into one array per layout and gives a file that several rows name a common text
 * slot. SourcesOf hands out these arrays, and GroupsNamed turns words into bits by position in
 * kGroups, so the order of the tables carries meaning.
 */
#include "internal/metrics/families.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "internal/metrics/line_reader.h"
#include "internal/metrics/parsers.h"

namespace metrics {
namespace {

constexpr double kNanosecondsPerSecond = 1000000000.0;
constexpr double kMicrosecondsPerSecond = 1000000.0;

// Parses text; a parse failure names the file as "read <path>: <reason>".
template <typename Parse>
auto parseFile(std::string_view text, const Emit& emit, Parse parse) -> decltype(parse(std::string_view())) {
  // parse may return any type with an err member; its values pass through unchanged. As the path
  // is added here, the collectors can return the error as it is.
  auto parsed = parse(text);
  if (parsed.err) parsed.err = errors::Errorf("read {}: {}", emit.Path(), parsed.err);
  return parsed;
}

// The usage families: CPU time, memory in use, block I/O bytes.

constexpr std::string_view kUsageLabels[] = {"controller", "cgroup"};
// collectBlkIO fills device and operation by their positions here, 2 and 3, so a new label must
// not be put before them.
constexpr std::string_view kBlkIOLabels[] = {"controller", "cgroup", "device", "operation"};

constexpr FamilyInfo kCPUUsageFamilies[] = {
    {"cgroup_cpu_usage_seconds_total", prom::ValueType::Gauge, "Total CPU usage in seconds.", "seconds", kUsageLabels},
};
constexpr FamilyInfo kMemoryUsageFamilies[] = {
    {"cgroup_memory_usage_bytes", prom::ValueType::Gauge, "Memory usage in bytes.", "bytes", kUsageLabels},
};
constexpr FamilyInfo kBlkIOFamilies[] = {
    {"cgroup_blkio_bytes_total", prom::ValueType::Gauge, "Block I/O statistics in bytes.", "bytes", kBlkIOLabels},
};

// cpuacct.usage counts nanoseconds, usage_usec microseconds.
errors::Error collectNanoseconds(std::string_view text, const Emit& emit) {
  // 2500000000 gives 2.5 s. On an error no sample is emitted and the caller gets the error; the
  // other collectors of a single count do the same.
  auto [count, err] = firstLineUint(text, emit.Path());
  if (!err) emit(0, static_cast<double>(count) / kNanosecondsPerSecond);
  return err;
}

errors::Error collectCPUStat(std::string_view text, const Emit& emit) {
  // Here 2500000 gives the same 2.5 s.
  auto [count, err] = parseFile(text, emit, parseCPUStat);
  if (!err) emit(0, static_cast<double>(count) / kMicrosecondsPerSecond);
  return err;
}

errors::Error collectBytes(std::string_view text, const Emit& emit) {
  // Serves both memory.usage_in_bytes and memory.swap.current. It emits to index 0, so it fits
  // only a group whose byte family comes first.
  auto [usage, err] = firstLineUint(text, emit.Path());
  if (!err) emit(0, static_cast<double>(usage));
  return err;
}

errors::Error collectMemoryStat(std::string_view text, const Emit& emit) {
  // Usage on the unified layout is anon plus file: 300 and 200 bytes give 500.
  auto [stat, err] = parseFile(text, emit, parseMemoryStat);
  // Summed as doubles, the value's own type: no 64-bit overflow to handle.
  if (!err) emit(0, static_cast<double>(stat.anon) + static_cast<double>(stat.file));
  return err;
}

// A read error or an over-long line ends the file quietly; what was read
// stays. A host with a thousand devices has six thousand lines per scrape:
// they go to the sink in batches, labelled in place.
errors::Error collectBlkIO(CgroupFile& file, const Emit& emit) {
  // Unlike the collectors that get a file's whole text, this one reads the open file itself, block
  // by block, so its length has no bearing on the memory used here.
  LineReader reader(file);
  // Ties the reader's slack to what takeBlkIOLines asks for: raising the parser's need above the
  // reader's slack stops the build.
  static_assert(LineReader::kSlack >= kBlkIOLinesSlack);
  std::string_view lines;
  // The arrays are on the stack and are reused for each batch; 6000 rows need at least 94 batches
  // of 64.
  constexpr std::size_t kBatch = 64;
  BlkIOLine batch[kBatch];
  std::string_view labels[kBatch][4];
  prom::MetricSink::Row rows[kBatch];
  for (std::size_t i = 0; i < kBatch; ++i) {
    // Controller and cgroup are the same for the whole file, so they are set once. Each row views
    // its own label array, so writing device and operation into labels later is enough to relabel
    // the row.
    labels[i][0] = emit.controller;
    labels[i][1] = emit.where.label;
    rows[i].labelValues = labels[i];
  }
  const baseMetrics& family = *emit.families[0].metric;
  while (reader.NextLines(lines)) {
    for (const char *p = lines.data(), *end = p + lines.size(); p < end;) {
      // takeBlkIOLines moves p past the lines it took; the loop has no other step towards end. It
      // fills at most one batch, so a block of lines may need several rounds.
      std::size_t taken = takeBlkIOLines(p, end, batch);
      for (std::size_t i = 0; i < taken; ++i) {
        // These are views, not copies, so the rows must reach the sink before batch is filled
        // again or the next block is read.
        labels[i][2] = batch[i].device;
        labels[i][3] = batch[i].operation;
        rows[i].value = static_cast<double>(batch[i].bytes);
      }
      // Only the first taken rows are current; those after them may still hold an earlier batch.
      // When nothing was taken the span is empty.
      family.collectEach(emit.sink, std::span(rows, taken));
    }
  }
  return {};
}

errors::Error collectIOStat(std::string_view text, const Emit& emit) {
  while (!text.empty()) {
    // nextLine also cuts the line off text, so a line that does not parse is skipped without
    // stopping the loop.
    auto parsed = parseIOStatLine(nextLine(text));
    if (!parsed) continue;
    const std::string_view device = parsed->device;
    // A figure that the line lacks gives no sample, rather than a 0.
    if (parsed->rbytes) emit(0, static_cast<double>(*parsed->rbytes), {device, "Read"});
    if (parsed->wbytes) emit(0, static_cast<double>(*parsed->wbytes), {device, "Write"});
    if (parsed->dbytes) emit(0, static_cast<double>(*parsed->dbytes), {device, "Discard"});
    // Total is reads plus writes and leaves discards out: 4096 read, 8192 written and 512
    // discarded give 12288. With only one of the two there is no total.
    if (parsed->rbytes && parsed->wbytes) {
      emit(0, static_cast<double>(*parsed->rbytes) + static_cast<double>(*parsed->wbytes), {device, "Total"});
    }
  }
  return {};
}

// The CPU file comes first: the root's tells whether the layout still holds.
constexpr Source kCPUUsageV1[] = {
    {"/cpuacct", "cpuacct.usage", "cpuacct", "Failed to read CPU usage: ", collectNanoseconds},
};
// The throttling group reads cpu.stat too, so flatten gives both rows one text slot.
constexpr Source kCPUUsageUnified[] = {
    {"", "cpu.stat", "cpu", "Failed to read CPU usage: ", collectCPUStat},
};
constexpr Source kMemoryUsageV1[] = {
    {"/memory", "memory.usage_in_bytes", "memory", "Failed to read memory usage: ", collectBytes},
};
constexpr Source kMemoryUsageUnified[] = {
    {"", "memory.stat", "memory", "Failed to read memory usage: ", collectMemoryStat},
};
constexpr Source kBlkIOV1[] = {
    {"/blkio", "blkio.throttle.io_service_bytes", "blkio", "Failed to read blkio stats: ", collectBlkIO},
};
constexpr Source kBlkIOUnified[] = {
    {"", "io.stat", "io", "Failed to read blkio stats: ", collectIOStat},
};

// The extra_metrics groups, each labelled by cgroup (and resource, for
// pressure).

constexpr std::string_view kCgroupLabel[] = {"cgroup"};
constexpr std::string_view kResourceLabels[] = {"cgroup", "resource"};
constexpr auto kCounter = prom::ValueType::Counter;
constexpr auto kGauge = prom::ValueType::Gauge;
constexpr auto kRootOnly = Source::kRootOnly;
constexpr auto kChildrenOnly = Source::kChildrenOnly;
constexpr auto kEvery = Source::kEvery;
// Gives the host flag a name in the rows. A row that sets only the second file after it has to
// spell out the fields between, as kEvery and false.
constexpr bool kHost = true;

// pressure: stall time from the pressure files; the root's are host-wide on v1.
enum { kPressureWaiting, kPressureStalled };
// The order must follow the enum above, since emit takes an index into this table; the same holds
// for the other groups with an enum.
constexpr FamilyInfo kPressureFamilies[] = {
    {"cgroup_pressure_waiting_seconds_total", kCounter,
     "Time in seconds that some tasks of the cgroup waited for the resource (pressure stall \"some\").", "seconds",
     kResourceLabels},
    {"cgroup_pressure_stalled_seconds_total", kCounter,
     "Time in seconds that all non-idle tasks of the cgroup stalled on the resource (pressure stall \"full\").",
     "seconds", kResourceLabels},
};

errors::Error collectPressure(std::string_view text, const Emit& emit) {
  auto [pressure, err] = parseFile(text, emit, parsePressure);
  // Returning before the first emit means that a file that fails to parse leaves no partial
  // samples.
  if (err) return err;
  emit(kPressureWaiting, static_cast<double>(pressure.some) / kMicrosecondsPerSecond);
  // full is optional: a file without it gives the waiting sample alone, and that is no error. A
  // stall of 1500000 microseconds becomes 1.5 s.
  if (pressure.full) emit(kPressureStalled, static_cast<double>(*pressure.full) / kMicrosecondsPerSecond);
  return {};
}

// On v1 these are host files read for the root alone, so child cgroups get no pressure samples on
// that layout.
constexpr Source kPressureV1[] = {
    {"", "pressure/cpu", "cpu", "Failed to read pressure: ", collectPressure, kRootOnly, kHost},
    {"", "pressure/memory", "memory", "Failed to read pressure: ", collectPressure, kRootOnly, kHost},
    {"", "pressure/io", "io", "Failed to read pressure: ", collectPressure, kRootOnly, kHost},
};
constexpr Source kPressureUnified[] = {
    {"", "cpu.pressure", "cpu", "Failed to read pressure: ", collectPressure},
    {"", "memory.pressure", "memory", "Failed to read pressure: ", collectPressure},
    {"", "io.pressure", "io", "Failed to read pressure: ", collectPressure},
};

// throttling: CPU bandwidth periods, from cpu.stat.
enum { kCPUPeriods, kCPUThrottledPeriods, kCPUThrottledSeconds };
constexpr FamilyInfo kThrottlingFamilies[] = {
    {"cgroup_cpu_periods_total", kCounter, "CPU bandwidth enforcement periods that have elapsed.", "periods",
     kCgroupLabel},
    {"cgroup_cpu_throttled_periods_total", kCounter, "CPU bandwidth periods in which the cgroup was throttled.",
     "periods", kCgroupLabel},
    {"cgroup_cpu_throttled_seconds_total", kCounter, "Time the cgroup's tasks spent throttled, in seconds.",
     "seconds", kCgroupLabel},
};

// kTimePerSecond is the number of timeKey's units in a second, so the two must be chosen together.
template <std::uint64_t kTimePerSecond>
errors::Error collectThrottling(std::string_view text, std::string_view timeKey, const Emit& emit) {
  // parseFile calls its parser with the text alone, so the lambda carries the key.
  auto [throttling, err] = parseFile(text, emit, [timeKey](std::string_view text) {
    return parseCPUThrottling(text, timeKey);
  });
  // A file without throttling figures is no failure: err is empty then, and the caller sees
  // success with no samples.
  if (err || !throttling) return err;
  emit(kCPUPeriods, static_cast<double>(throttling->periods));
  emit(kCPUThrottledPeriods, static_cast<double>(throttling->throttledPeriods));
  // A throttled_time of 3000000000 with the v1 divisor and a throttled_usec of 3000000 with the
  // unified one both give 3 s.
  emit(kCPUThrottledSeconds, static_cast<double>(throttling->throttledTime) / kTimePerSecond);
  return {};
}

errors::Error collectThrottlingV1(std::string_view text, const Emit& emit) {
  return collectThrottling<1000000000>(text, "throttled_time", emit);
}

errors::Error collectThrottlingUnified(std::string_view text, const Emit& emit) {
  return collectThrottling<1000000>(text, "throttled_usec", emit);
}

constexpr Source kThrottlingV1[] = {
    {"/cpu", "cpu.stat", "cpu", "Failed to read CPU throttling: ", collectThrottlingV1},
};
constexpr Source kThrottlingUnified[] = {
    {"", "cpu.stat", "cpu", "Failed to read CPU throttling: ", collectThrottlingUnified},
};

// oom: OOM kills and events; the root's kills are the host's, from /proc/vmstat.
enum { kOOMKills, kOOMEvents };
constexpr FamilyInfo kOOMFamilies[] = {
    {"cgroup_memory_oom_kills_total", kCounter,
     "Processes killed by the OOM killer (host-wide for the root cgroup).", "kills", kCgroupLabel},
    {"cgroup_memory_oom_events_total", kCounter, "Times the cgroup's memory limit was hit and OOM was invoked.",
     "events", kCgroupLabel},
};

errors::Error collectMemoryEvents(std::string_view text, const Emit& emit) {
  auto [events, err] = parseFile(text, emit, parseMemoryEvents);
  if (err) return err;
  emit(kOOMKills, static_cast<double>(events.oomKill));
  emit(kOOMEvents, static_cast<double>(events.oom));
  return {};
}

// memory.oom_control on v1, /proc/vmstat for the root on both layouts.
errors::Error collectOOMKills(std::string_view text, const Emit& emit) {
  auto [kills, err] = parseFile(text, emit, [](std::string_view text) { return parseKeyedCount(text, "oom_kill"); });
  // Neither of these files fills the events family here, so v1 cgroups and the root on both
  // layouts have kills but no events sample.
  if (!err) emit(kOOMKills, static_cast<double>(kills));
  return err;
}

// The two rows split the cgroups between them: children read their own file and the root reads
// vmstat, so no cgroup gets two kills samples. The unified table below is split in the same way.
constexpr Source kOOMV1[] = {
    {"/memory", "memory.oom_control", "memory", "Failed to read OOM kills: ", collectOOMKills, kChildrenOnly},
    {"", "vmstat", "memory", "Failed to read OOM kills: ", collectOOMKills, kRootOnly, kHost},
};
constexpr Source kOOMUnified[] = {
    {"", "memory.events", "memory", "Failed to read OOM kills: ", collectMemoryEvents, kChildrenOnly},
    {"", "vmstat", "memory", "Failed to read OOM kills: ", collectOOMKills, kRootOnly, kHost},
};

// limits: the memory limit and the CPU bandwidth limit, where there is one.
enum { kMemoryLimit, kCPULimit };
constexpr FamilyInfo kLimitsFamilies[] = {
    {"cgroup_memory_limit_bytes", kGauge, "Memory limit of the cgroup in bytes.", "bytes", kCgroupLabel},
    {"cgroup_cpu_limit_cores", kGauge, "CPU bandwidth limit of the cgroup, in CPUs (quota / period).", "cores",
     kCgroupLabel},
};

errors::Error collectMemoryLimitV1(std::string_view text, const Emit& emit) {
  // Asked for once, on the first call, and kept for the life of the process. Being static, it can
  // be used in the lambda without a capture.
  static const auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  auto [limit, err] = parseFile(text, emit, [](std::string_view text) { return parseMemoryLimit(text, pageSize); });
  // No limit gives neither a sample nor an error, so a missing series means unlimited and must not
  // be read as 0.
  if (!err && limit) emit(kMemoryLimit, static_cast<double>(*limit));
  return err;
}

errors::Error collectMemoryMax(std::string_view text, const Emit& emit) {
  // No page-counter maximum to tell apart: memory.max says "max".
  auto [limit, err] = parseFile(text, emit, [](std::string_view text) { return parseMemoryLimit(text, 0); });
  if (!err && limit) emit(kMemoryLimit, static_cast<double>(*limit));
  return err;
}

errors::Error collectCPUMax(std::string_view text, const Emit& emit) {
  auto [cores, err] = parseFile(text, emit, parseCPUMax);
  // parseCPUMax already returns CPUs, so there is nothing to divide; without a limit no sample is
  // emitted.
  if (!err && cores) emit(kCPULimit, *cores);
  return err;
}

// cpu.cfs_quota_us, with cpu.cfs_period_us as the second file.
errors::Error collectCFSQuota(std::string_view text, const Emit& emit) {
  auto [quota, err] = parseFile(text, emit, parseCFSQuota);
  // Without a quota the period is not looked at, so a bad period file counts as an error only
  // where a quota is set.
  if (err || !quota) return err;
  auto [period, periodErr] = firstLineUint(emit.alsoText, emit.AlsoPath());
  if (periodErr) return periodErr;
  // Checked before the division, which would otherwise emit infinity as the limit.
  if (period == 0) return errors::Errorf("read {}: period 0", emit.AlsoPath());
  // A quota of 150000 with a period of 100000 gives 1.5 CPUs.
  emit(kCPULimit, static_cast<double>(*quota) / static_cast<double>(period));
  return {};
}

constexpr Source kLimitsV1[] = {
    {"/memory", "memory.limit_in_bytes", "memory", "Failed to read memory limit: ", collectMemoryLimitV1},
    {"/cpu", "cpu.cfs_quota_us", "cpu", "Failed to read CPU limit: ", collectCFSQuota, kEvery, false,
     "cpu.cfs_period_us"},
};
constexpr Source kLimitsUnified[] = {
    {"", "memory.max", "memory", "Failed to read memory limit: ", collectMemoryMax},
    {"", "cpu.max", "cpu", "Failed to read CPU limit: ", collectCPUMax},
};

// working_set: memory in use less the inactive file cache.
constexpr FamilyInfo kWorkingSetFamilies[] = {
    {"cgroup_memory_working_set_bytes", kGauge, "Memory in use in bytes, less the inactive file cache.", "bytes",
     kCgroupLabel},
};

errors::Error collectUnifiedWorkingSet(std::string_view text, const Emit& emit) {
  auto [bytes, err] = parseFile(text, emit, parseUnifiedWorkingSet);
  if (!err) emit(0, static_cast<double>(bytes));
  return err;
}

// memory.stat's total_inactive_file, with memory.usage_in_bytes as the second file.
errors::Error collectV1WorkingSet(std::string_view text, const Emit& emit) {
  auto [inactive, err] =
      parseFile(text, emit, [](std::string_view text) { return parseKeyedCount(text, "total_inactive_file"); });
  if (err) return err;
  auto [usage, usageErr] = firstLineUint(emit.alsoText, emit.AlsoPath());
  if (usageErr) return usageErr;
  // The counts are unsigned and come from two files, so inactive can be the larger; a plain
  // subtraction would then wrap to a huge number. Usage 700 and inactive 200 give 500, while usage
  // 200 and inactive 700 give 0.
  emit(0, usage > inactive ? static_cast<double>(usage - inactive) : 0.0);
  return {};
}

// Both files serve other rows as well: memory.stat the swap group and memory.usage_in_bytes the
// memory group.
constexpr Source kWorkingSetV1[] = {
    {"/memory", "memory.stat", "memory", "Failed to read memory working set: ", collectV1WorkingSet, kEvery, false,
     "memory.usage_in_bytes"},
};
constexpr Source kWorkingSetUnified[] = {
    {"", "memory.stat", "memory", "Failed to read memory working set: ", collectUnifiedWorkingSet},
};

// swap: swap in use, where the kernel accounts it.
constexpr FamilyInfo kSwapFamilies[] = {
    {"cgroup_memory_swap_bytes", kGauge, "Swap in use by the cgroup in bytes.", "bytes", kCgroupLabel},
};

// memory.stat's total_swap: absent without swap accounting, and then no sample.
errors::Error collectV1Swap(std::string_view text, const Emit& emit) {
  auto [swap, err] =
      parseFile(text, emit, [](std::string_view text) { return parseOptionalKeyedCount(text, "total_swap"); });
  // A missing total_swap leaves swap empty and err unset, so the scrape goes on without this
  // sample.
  if (!err && swap) emit(0, static_cast<double>(*swap));
  return err;
}

constexpr Source kSwapV1[] = {
    {"/memory", "memory.stat", "memory", "Failed to read swap: ", collectV1Swap},
};
constexpr Source kSwapUnified[] = {
    {"", "memory.swap.current", "memory", "Failed to read swap: ", collectBytes},
};

// The usage groups first, in this order: the CPU file is the layout's first.
// The words' order is the order the configuration's error lists them in.
constexpr Group kGroups[] = {
    {"", "cpu", "cpu", kCPUUsageFamilies, kCPUUsageV1, kCPUUsageUnified},
    {"", "memory", "memory", kMemoryUsageFamilies, kMemoryUsageV1, kMemoryUsageUnified},
    {"", "blkio", "io", kBlkIOFamilies, kBlkIOV1, kBlkIOUnified},
    {"pressure", "pressure", "pressure", kPressureFamilies, kPressureV1, kPressureUnified},
    {"throttling", "throttling", "throttling", kThrottlingFamilies, kThrottlingV1, kThrottlingUnified},
    {"oom", "oom", "oom", kOOMFamilies, kOOMV1, kOOMUnified},
    {"limits", "limits", "limits", kLimitsFamilies, kLimitsV1, kLimitsUnified},
    {"working_set", "working_set", "working_set", kWorkingSetFamilies, kWorkingSetV1, kWorkingSetUnified},
    {"swap", "swap", "swap", kSwapFamilies, kSwapV1, kSwapUnified},
};
// A group's index is also its bit in a GroupSet, so the table must not outgrow kMaxGroups.
static_assert(std::size(kGroups) <= kMaxGroups);

template <Layout kLayout>
constexpr std::size_t sourceCount() {
  // Has to be known at compile time, as it is the size of the array that flatten returns. With the
  // tables above both layouts come to 13 rows.
  std::size_t n = 0;
  for (const Group& group : kGroups) n += (kLayout == Layout::Unified ? group.unified : group.v1).size();
  return n;
}

// The layout's sources group by group, each file that more than one row
// names given a shared text slot.
template <Layout kLayout>
constexpr std::array<LayoutSource, sourceCount<kLayout>()> flatten() {
  constexpr std::size_t kN = sourceCount<kLayout>();
  std::array<LayoutSource, kN> out{};
  std::size_t n = 0;
  for (std::size_t g = 0; g < std::size(kGroups); ++g) {
    for (const Source& source : kLayout == Layout::Unified ? kGroups[g].unified : kGroups[g].v1) {
      // The pointer leads into the constant tables above, which last as long as the program. g
      // ties the row to its group after the nesting is gone.
      out[n++] = {&source, static_cast<std::uint8_t>(g), {}};
    }
  }
  // Files by where they are: each row's file, then its second file.
  struct File {
    bool host;
    std::string_view hierarchy;
    std::string_view name;
    bool operator==(const File&) const = default;
  };
  std::array<File, 2 * kN> files{};
  for (std::size_t i = 0; i < kN; ++i) {
    const Source& s = *out[i].source;
    files[2 * i] = {s.host, s.hierarchy, s.file};
    // A second file lies in the row's own hierarchy and is never a host file. A row without one
    // leaves an empty name here.
    files[2 * i + 1] = {false, s.hierarchy, s.alsoFile};
  }
  std::array<std::uint8_t, 2 * kN> slot{};
  std::uint8_t next = kFirstShared;
  for (std::size_t i = 0; i < 2 * kN; ++i) {
    // Files named once use the scratch slots. Main and second files have separate ones, so a row's
    // two texts do not overwrite each other.
    slot[i] = i % 2 == 0 ? kScratch : kAlsoScratch;
    // Empty names of one hierarchy compare equal and would otherwise take up a shared slot.
    if (files[i].name.empty()) continue;
    for (std::size_t j = 0; j < 2 * kN; ++j) {
      if (j == i || files[j] != files[i]) continue;
      // The first match decides. On v1 memory.usage_in_bytes is entry 2 and again entry 23, the
      // working set's second file: entry 2 finds 23 ahead and takes kFirstShared, then entry 23
      // finds 2 behind it and copies that. memory.stat, at entries 22 and 24, gets the next slot.
      if (j < i) {
        slot[i] = slot[j];
      } else {
        slot[i] = next++;
      }
      // Without this stop, a file named three times would be given a new slot for each later
      // match.
      break;
    }
  }
  for (std::size_t i = 0; i < kN; ++i) out[i].slots = {slot[2 * i], slot[2 * i + 1]};
  return out;
}

template <std::size_t N>
constexpr bool slotsFit(const std::array<LayoutSource, N>& sources) {
  return std::all_of(sources.begin(), sources.end(), [](const LayoutSource& s) {
    // Both numbers are checked, as a shared slot can be a row's main or second file.
    return s.slots.file < kMaxTextSlots && s.slots.also < kMaxTextSlots;
  });
}

constexpr auto kV1Sources = flatten<Layout::V1>();
constexpr auto kUnifiedSources = flatten<Layout::Unified>();
// Sharing more files than there are slots for fails the build here, not a scrape.
static_assert(slotsFit(kV1Sources) && slotsFit(kUnifiedSources));

}  // namespace

// A group's index in this span is its bit in a GroupSet and the group number in a LayoutSource.
std::span<const Group> Groups() { return kGroups; }

GroupSet GroupsNamed(std::span<const std::string> words) {
  GroupSet groups = 0;
  for (std::size_t g = 0; g < std::size(kGroups); ++g) {
    const std::string_view word = kGroups[g].word;
    // "oom" and "limits" are at 5 and 6 and give 32 + 64 = 96. The usage groups have no word, so
    // they get no bit here even if words holds an empty string; unknown words are ignored and
    // repeated ones change nothing.
    if (!word.empty() && std::find(words.begin(), words.end(), word) != words.end()) groups |= GroupSet{1} << g;
  }
  return groups;
}

std::span<const LayoutSource> SourcesOf(Layout layout) {
  // The span views a constant array, so it stays valid for the life of the program. Its rows
  // follow the order of kGroups, with the CPU usage file first.
  if (layout == Layout::Unified) return kUnifiedSources;
  return kV1Sources;
}

}  // namespace metrics
