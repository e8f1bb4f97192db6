#include "internal/metrics/cgroups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "internal/metrics/cgroup_file.h"
#include "internal/metrics/cgroup_tree.h"
#include "internal/metrics/line_reader.h"
#include "platform/text/text.h"

namespace metrics {
namespace {

constexpr double kNanosecondsPerSecond = 1000000000.0;
constexpr double kMicrosecondsPerSecond = 1000000.0;

// The whole file, in buffer: kept by the caller for its next file, so that
// no scrape allocates once the buffers have grown to the files' size.
errors::Result<std::string_view> readWhole(CgroupFile& file, std::vector<char>& buffer) {
  if (buffer.empty()) buffer.resize(4 << 10);
  const std::string& path = file.Path();
  std::size_t used = 0;
  while (true) {
    if (used == buffer.size()) {
      // One byte past the limit tells a file of exactly the limit from a longer one.
      if (used > kMaxStatFileSize) return {{}, errors::Errorf("read {}: longer than {} bytes", path, kMaxStatFileSize)};
      buffer.resize(std::min(buffer.size() * 2, kMaxStatFileSize + 1));
    }
    ssize_t n = file.Read(buffer.data() + used, buffer.size() - used);
    if (n < 0) return {{}, errors::PathError("read", path, errno)};
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > kMaxStatFileSize) return {{}, errors::Errorf("read {}: longer than {} bytes", path, kMaxStatFileSize)};
  return {std::string_view(buffer.data(), used), {}};
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

errors::Result<std::uint64_t> readUintFromFile(const std::string& path) {
  CgroupFile file(path);
  if (!file.Opened()) return {0, errors::PathError("open", path, file.OpenError())};
  thread_local std::vector<char> buffer;
  auto [text, err] = readWhole(file, buffer);
  if (err) return {0, err};
  return firstLineUint(text, path);
}

// What one source emits its samples into: the family, and the labels
// that are the same for all its samples.
// The families beyond the three usage ones, each labelled by cgroup alone
// (and resource, for pressure): one controller's file feeds each.
enum ExtraFamily {
  kCPUPeriods,
  kCPUThrottledPeriods,
  kCPUThrottledSeconds,
  kMemoryLimit,
  kCPULimit,
  kOOMKills,
  kOOMEvents,
  kWorkingSet,
  kPressureWaiting,  // by resource
  kPressureStalled,  // by resource
  kExtraFamilyCount,
};

struct Source;

// The folders of the hierarchies that a scrape of a selection reads, open
// while it lasts: each cgroup's files are opened relative to them, so the
// kernel walks only the part of the path below the hierarchy.
class HierarchyFolders {
 public:
  // The unified layout's root, then v1's hierarchies under it.
  static constexpr std::string_view kNames[] = {"", "/cpuacct", "/memory", "/blkio", "/cpu"};

  HierarchyFolders(std::string_view root, Layout layout) {
    std::string path;
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      fds_[i] = -1;
      if ((i == 0) != (layout == Layout::Unified)) continue;
      path.assign(root);
      path += kNames[i];
      do {
        fds_[i] = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      } while (fds_[i] < 0 && errno == EINTR);
    }
  }
  ~HierarchyFolders() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  HierarchyFolders(const HierarchyFolders&) = delete;
  HierarchyFolders& operator=(const HierarchyFolders&) = delete;

  // The open folder of hierarchy; -1 when it could not be opened, and the
  // file is then opened by its whole path.
  int Of(std::string_view hierarchy) const {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (kNames[i] == hierarchy) return fds_[i];
    }
    return -1;
  }

 private:
  int fds_[std::size(kNames)];
};

// The cgroup whose files a scrape reads, and where they are.
struct Where {
  std::string_view root;
  std::string_view procRoot;
  std::string_view cgroup;
  const HierarchyFolders* folders = nullptr;
};

// What one source emits its samples into: the family, and the labels
// that are the same for all its samples.
struct Emit {
  const prom::MetricSink& sink;
  const baseMetrics& family;
  std::string_view controller;
  const Where& where;
  const Source& source;
  const std::shared_ptr<baseMetrics>* extra;
  // The second file's text, for a source that reads two.
  std::string_view alsoText = {};

  void operator()(double value) const { family.collect(sink, {controller, where.cgroup}, value); }
  void operator()(ExtraFamily f, double value) const { extra[f]->collect(sink, {where.cgroup}, value); }
  // A pressure family: the source's controller word is the resource.
  void byResource(ExtraFamily f, double value) const { extra[f]->collect(sink, {where.cgroup, controller}, value); }
  // The files' paths, for an error's message.
  const std::string& Path() const;
  const std::string& AlsoPath() const;
};

// How a source takes its file: as its whole text, which the sources of a
// cgroup that name the same file share, or from the opened file as it
// comes (v1's blkio file, which one read into memory need not hold).
struct Collect {
  using Parse = errors::Error (*)(std::string_view text, const Emit& emit);
  using Stream = errors::Error (*)(CgroupFile& file, const Emit& emit);
  constexpr Collect(Parse parse) : parse(parse) {}     // NOLINT: a table row names the function alone
  constexpr Collect(Stream stream) : stream(stream) {}  // NOLINT
  Parse parse = nullptr;
  Stream stream = nullptr;
};

// One file that a family is read from, on one layout: what differs between
// the layouts is a row of a table, the reading around it is one pipeline.
struct Source {
  enum Family { kCPU, kMemory, kBlkIO, kExtra };
  Family family;
  // kExtra's group; the usage families are always read.
  ExtraGroup group;
  // The controller's hierarchy under the root on v1; empty on the unified layout.
  std::string_view hierarchy;
  std::string_view file;
  std::string_view controller;
  // What the root's line on standard output starts with when the file fails.
  std::string_view failure;
  // Emits the file's samples; the error names the file.
  Collect collect;
  // Which of the exported cgroups have the file.
  enum Scope { kEvery, kRootOnly, kChildrenOnly };
  Scope scope = kEvery;
  // A host-wide file, under /proc rather than the cgroup root.
  bool host = false;
  // A second file of the same cgroup that collect reads too, or empty.
  std::string_view alsoFile = {};
};

namespace {

// Built in a buffer of the thread that each next path reuses: a file is
// read whole before the next one's path is built. The second file has its
// own, as both are open together.
const std::string& pathOf(const Where& where, const Source& source, bool also) {
  thread_local std::string paths[2];
  std::string& path = paths[also ? 1 : 0];
  if (source.host && !also) {
    path.assign(where.procRoot);
  } else {
    path.assign(where.root);
    path += source.hierarchy;
    if (where.cgroup != "/") path += where.cgroup;
  }
  path += '/';
  path += also ? source.alsoFile : source.file;
  return path;
}

// A file of a source opened by the path pathOf built, relative to the
// source's hierarchy folder where that is open.
CgroupFile openFile(const Where& where, const Source& source, bool also) {
  const std::string& path = pathOf(where, source, also);
  const int at = where.folders != nullptr && !(source.host && !also) ? where.folders->Of(source.hierarchy) : -1;
  if (at < 0) return CgroupFile(path);
  // The folder's path and the slash after it.
  return CgroupFile(path, at, where.root.size() + source.hierarchy.size() + 1);
}

}  // namespace

const std::string& Emit::Path() const { return pathOf(where, source, false); }
const std::string& Emit::AlsoPath() const { return pathOf(where, source, true); }

// Which buffer each file of a source is read into. The first two are
// scratch, reused by the next source; a file that several rows of a table
// name (unified: cpu.stat, memory.stat; v1: memory.usage_in_bytes) gets
// one of its own, read by the first of them in a cgroup and parsed by each.
struct TextSlots {
  std::uint8_t file;
  std::uint8_t also;
};
constexpr std::uint8_t kScratch = 0;
constexpr std::uint8_t kAlsoScratch = 1;
constexpr std::uint8_t kFirstShared = 2;
constexpr std::size_t kMaxTextSlots = 6;

// One file's text in the cgroup being read, or why it could not be read.
struct FileText {
  std::vector<char> buffer;
  std::string_view text;
  errors::Error err;
  // The errno value of the failed open or read, or 0.
  int errnum = 0;
  // Whether a shared file was read in this cgroup already.
  bool read = false;
};

// What went wrong with a source in one cgroup: the error, the errno value
// of a failed open or read (0 for text that did not parse), and whether it
// was the second file.
struct Failure {
  errors::Error err;
  int errnum = 0;
  bool also = false;
};

namespace {

// Parses text; a parse failure names the file as "read <path>: <reason>".
template <typename Parse>
auto parseFile(std::string_view text, const Emit& emit, Parse parse) -> decltype(parse(std::string_view())) {
  auto parsed = parse(text);
  if (parsed.err) parsed.err = errors::Errorf("read {}: {}", emit.Path(), parsed.err);
  return parsed;
}

// cpuacct.usage counts nanoseconds, usage_usec microseconds.
errors::Error collectNanoseconds(std::string_view text, const Emit& emit) {
  auto [count, err] = firstLineUint(text, emit.Path());
  if (!err) emit(static_cast<double>(count) / kNanosecondsPerSecond);
  return err;
}

errors::Error collectCPUStat(std::string_view text, const Emit& emit) {
  auto [count, err] = parseFile(text, emit, parseCPUStat);
  if (!err) emit(static_cast<double>(count) / kMicrosecondsPerSecond);
  return err;
}

errors::Error collectBytes(std::string_view text, const Emit& emit) {
  auto [usage, err] = firstLineUint(text, emit.Path());
  if (!err) emit(static_cast<double>(usage));
  return err;
}

errors::Error collectMemoryStat(std::string_view text, const Emit& emit) {
  auto [stat, err] = parseFile(text, emit, parseMemoryStat);
  // Summed as doubles, the value's own type: no 64-bit overflow to handle.
  if (!err) emit(static_cast<double>(stat.anon) + static_cast<double>(stat.file));
  return err;
}

// A read error or an over-long line ends the file quietly; what was read stays.
errors::Error collectBlkIO(CgroupFile& file, const Emit& emit) {
  LineReader reader(file);
  static_assert(LineReader::kSlack >= kBlkIOLinesSlack);
  std::string_view lines;
  constexpr std::size_t kBatch = 64;
  BlkIOLine batch[kBatch];
  std::string_view labels[kBatch][4];
  prom::MetricSink::Row rows[kBatch];
  for (std::size_t i = 0; i < kBatch; ++i) {
    labels[i][0] = emit.controller;
    labels[i][1] = emit.where.cgroup;
    rows[i].labelValues = labels[i];
  }
  while (reader.NextLines(lines)) {
    for (const char *p = lines.data(), *end = p + lines.size(); p < end;) {
      std::size_t taken = takeBlkIOLines(p, end, batch);
      for (std::size_t i = 0; i < taken; ++i) {
        labels[i][2] = batch[i].device;
        labels[i][3] = batch[i].operation;
        rows[i].value = static_cast<double>(batch[i].bytes);
      }
      emit.family.collectEach(emit.sink, std::span(rows, taken));
    }
  }
  return {};
}

errors::Error collectIOStat(std::string_view text, const Emit& emit) {
  auto put = [&](std::string_view device, const char* operation, double bytes) {
    emit.family.collect(emit.sink, {emit.controller, emit.where.cgroup, device, operation}, bytes);
  };
  while (!text.empty()) {
    auto parsed = parseIOStatLine(nextLine(text));
    if (!parsed) continue;
    if (parsed->rbytes) put(parsed->device, "Read", static_cast<double>(*parsed->rbytes));
    if (parsed->wbytes) put(parsed->device, "Write", static_cast<double>(*parsed->wbytes));
    if (parsed->dbytes) put(parsed->device, "Discard", static_cast<double>(*parsed->dbytes));
    if (parsed->rbytes && parsed->wbytes) {
      put(parsed->device, "Total", static_cast<double>(*parsed->rbytes) + static_cast<double>(*parsed->wbytes));
    }
  }
  return {};
}

template <std::uint64_t kTimePerSecond>
errors::Error collectThrottling(std::string_view text, std::string_view timeKey, const Emit& emit) {
  auto [throttling, err] = parseFile(text, emit, [timeKey](std::string_view text) {
    return parseCPUThrottling(text, timeKey);
  });
  if (err || !throttling) return err;
  emit(kCPUPeriods, static_cast<double>(throttling->periods));
  emit(kCPUThrottledPeriods, static_cast<double>(throttling->throttledPeriods));
  emit(kCPUThrottledSeconds, static_cast<double>(throttling->throttledTime) / kTimePerSecond);
  return {};
}

errors::Error collectThrottlingV1(std::string_view text, const Emit& emit) {
  return collectThrottling<1000000000>(text, "throttled_time", emit);
}

errors::Error collectThrottlingUnified(std::string_view text, const Emit& emit) {
  return collectThrottling<1000000>(text, "throttled_usec", emit);
}

errors::Error collectMemoryLimitV1(std::string_view text, const Emit& emit) {
  static const auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  auto [limit, err] = parseFile(text, emit, [](std::string_view text) { return parseMemoryLimit(text, pageSize); });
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
  if (!err && cores) emit(kCPULimit, *cores);
  return err;
}

// cpu.cfs_quota_us, with cpu.cfs_period_us as the second file.
errors::Error collectCFSQuota(std::string_view text, const Emit& emit) {
  auto [quota, err] = parseFile(text, emit, parseCFSQuota);
  if (err || !quota) return err;
  auto [period, periodErr] = firstLineUint(emit.alsoText, emit.AlsoPath());
  if (periodErr) return periodErr;
  if (period == 0) return errors::Errorf("read {}: period 0", emit.AlsoPath());
  emit(kCPULimit, static_cast<double>(*quota) / static_cast<double>(period));
  return {};
}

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
  if (!err) emit(kOOMKills, static_cast<double>(kills));
  return err;
}

errors::Error collectUnifiedWorkingSet(std::string_view text, const Emit& emit) {
  auto [bytes, err] = parseFile(text, emit, parseUnifiedWorkingSet);
  if (!err) emit(kWorkingSet, static_cast<double>(bytes));
  return err;
}

// memory.stat's total_inactive_file, with memory.usage_in_bytes as the second file.
errors::Error collectV1WorkingSet(std::string_view text, const Emit& emit) {
  auto [inactive, err] =
      parseFile(text, emit, [](std::string_view text) { return parseKeyedCount(text, "total_inactive_file"); });
  if (err) return err;
  auto [usage, usageErr] = firstLineUint(emit.alsoText, emit.AlsoPath());
  if (usageErr) return usageErr;
  emit(kWorkingSet, usage > inactive ? static_cast<double>(usage - inactive) : 0.0);
  return {};
}

errors::Error collectPressure(std::string_view text, const Emit& emit) {
  auto [pressure, err] = parseFile(text, emit, parsePressure);
  if (err) return err;
  emit.byResource(kPressureWaiting, static_cast<double>(pressure.some) / kMicrosecondsPerSecond);
  if (pressure.full) emit.byResource(kPressureStalled, static_cast<double>(*pressure.full) / kMicrosecondsPerSecond);
  return {};
}

constexpr auto kUsage = ExtraGroup{};
constexpr auto kExtra = Source::kExtra;
constexpr auto kRootOnly = Source::kRootOnly;
constexpr auto kChildrenOnly = Source::kChildrenOnly;
constexpr auto kEvery = Source::kEvery;
constexpr bool kHost = true;

// The CPU file comes first: the root's tells whether the layout still holds.
constexpr Source kV1Sources[] = {
    {Source::kCPU, kUsage, "/cpuacct", "cpuacct.usage", "cpuacct", "Failed to read CPU usage: ", collectNanoseconds},
    {Source::kMemory, kUsage, "/memory", "memory.usage_in_bytes", "memory", "Failed to read memory usage: ",
     collectBytes},
    {Source::kBlkIO, kUsage, "/blkio", "blkio.throttle.io_service_bytes", "blkio", "Failed to read blkio stats: ",
     collectBlkIO},
    {kExtra, ExtraGroup::Throttling, "/cpu", "cpu.stat", "cpu", "Failed to read CPU throttling: ",
     collectThrottlingV1},
    {kExtra, ExtraGroup::Limits, "/memory", "memory.limit_in_bytes", "memory", "Failed to read memory limit: ",
     collectMemoryLimitV1},
    {kExtra, ExtraGroup::Limits, "/cpu", "cpu.cfs_quota_us", "cpu", "Failed to read CPU limit: ", collectCFSQuota,
     kEvery, false, "cpu.cfs_period_us"},
    {kExtra, ExtraGroup::OOM, "/memory", "memory.oom_control", "memory", "Failed to read OOM kills: ",
     collectOOMKills, kChildrenOnly},
    {kExtra, ExtraGroup::OOM, "", "vmstat", "memory", "Failed to read OOM kills: ", collectOOMKills, kRootOnly,
     kHost},
    {kExtra, ExtraGroup::WorkingSet, "/memory", "memory.stat", "memory", "Failed to read memory working set: ",
     collectV1WorkingSet, kEvery, false, "memory.usage_in_bytes"},
    {kExtra, ExtraGroup::Pressure, "", "pressure/cpu", "cpu", "Failed to read pressure: ", collectPressure,
     kRootOnly, kHost},
    {kExtra, ExtraGroup::Pressure, "", "pressure/memory", "memory", "Failed to read pressure: ", collectPressure,
     kRootOnly, kHost},
    {kExtra, ExtraGroup::Pressure, "", "pressure/io", "io", "Failed to read pressure: ", collectPressure,
     kRootOnly, kHost},
};
constexpr Source kUnifiedSources[] = {
    {Source::kCPU, kUsage, "", "cpu.stat", "cpu", "Failed to read CPU usage: ", collectCPUStat},
    {Source::kMemory, kUsage, "", "memory.stat", "memory", "Failed to read memory usage: ", collectMemoryStat},
    {Source::kBlkIO, kUsage, "", "io.stat", "io", "Failed to read blkio stats: ", collectIOStat},
    {kExtra, ExtraGroup::Throttling, "", "cpu.stat", "cpu", "Failed to read CPU throttling: ",
     collectThrottlingUnified},
    {kExtra, ExtraGroup::Limits, "", "memory.max", "memory", "Failed to read memory limit: ", collectMemoryMax},
    {kExtra, ExtraGroup::Limits, "", "cpu.max", "cpu", "Failed to read CPU limit: ", collectCPUMax},
    {kExtra, ExtraGroup::OOM, "", "memory.events", "memory", "Failed to read OOM kills: ", collectMemoryEvents,
     kChildrenOnly},
    {kExtra, ExtraGroup::OOM, "", "vmstat", "memory", "Failed to read OOM kills: ", collectOOMKills, kRootOnly,
     kHost},
    {kExtra, ExtraGroup::WorkingSet, "", "memory.stat", "memory", "Failed to read memory working set: ",
     collectUnifiedWorkingSet},
    {kExtra, ExtraGroup::Pressure, "", "cpu.pressure", "cpu", "Failed to read pressure: ", collectPressure},
    {kExtra, ExtraGroup::Pressure, "", "memory.pressure", "memory", "Failed to read pressure: ", collectPressure},
    {kExtra, ExtraGroup::Pressure, "", "io.pressure", "io", "Failed to read pressure: ", collectPressure},
};

template <std::size_t N>
constexpr std::array<TextSlots, N> textSlotsOf(const Source (&sources)[N]) {
  // Files by where they are: each row's file, then its second file.
  struct File {
    bool host;
    std::string_view hierarchy;
    std::string_view name;
    bool operator==(const File&) const = default;
  };
  std::array<File, 2 * N> files{};
  for (std::size_t i = 0; i < N; ++i) {
    files[2 * i] = {sources[i].host, sources[i].hierarchy, sources[i].file};
    files[2 * i + 1] = {false, sources[i].hierarchy, sources[i].alsoFile};
  }
  std::array<std::uint8_t, 2 * N> slot{};
  std::uint8_t next = kFirstShared;
  for (std::size_t i = 0; i < 2 * N; ++i) {
    slot[i] = i % 2 == 0 ? kScratch : kAlsoScratch;
    if (files[i].name.empty()) continue;
    for (std::size_t j = 0; j < 2 * N; ++j) {
      if (j == i || files[j] != files[i]) continue;
      if (j < i) {
        slot[i] = slot[j];
      } else {
        slot[i] = next++;
      }
      break;
    }
  }
  std::array<TextSlots, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = {slot[2 * i], slot[2 * i + 1]};
  return out;
}

template <std::size_t N>
constexpr std::uint8_t textSlotCount(const std::array<TextSlots, N>& slots) {
  std::uint8_t count = kFirstShared;
  for (const auto& s : slots) count = std::max({count, static_cast<std::uint8_t>(s.file + 1),
                                                static_cast<std::uint8_t>(s.also + 1)});
  return count;
}

constexpr auto kV1TextSlots = textSlotsOf(kV1Sources);
constexpr auto kUnifiedTextSlots = textSlotsOf(kUnifiedSources);
static_assert(textSlotCount(kV1TextSlots) <= kMaxTextSlots && textSlotCount(kUnifiedTextSlots) <= kMaxTextSlots);

struct Table {
  std::span<const Source> sources;
  std::span<const TextSlots> slots;
};

Table tableOf(Layout layout) {
  if (layout == Layout::Unified) return {kUnifiedSources, kUnifiedTextSlots};
  return {kV1Sources, kV1TextSlots};
}

FileText& readText(FileText& slot, std::uint8_t index, const Where& where, const Source& source, bool also) {
  if (index >= kFirstShared) {
    if (slot.read) return slot;
    slot.read = true;
  }
  CgroupFile file = openFile(where, source, also);
  if (!file.Opened()) {
    slot.text = {};
    slot.errnum = file.OpenError();
    slot.err = errors::PathError("open", file.Path(), slot.errnum);
    return slot;
  }
  auto [text, err] = readWhole(file, slot.buffer);
  slot.text = text;
  slot.err = std::move(err);
  slot.errnum = file.ReadError();
  return slot;
}

ScrapePart partOf(const Source& source) {
  static_assert(static_cast<int>(ScrapePart::CPU) == Source::kCPU &&
                static_cast<int>(ScrapePart::Memory) == Source::kMemory &&
                static_cast<int>(ScrapePart::IO) == Source::kBlkIO);
  static_assert(static_cast<int>(ScrapePart::WorkingSet) - static_cast<int>(ScrapePart::Pressure) ==
                static_cast<int>(ExtraGroup::WorkingSet) - static_cast<int>(ExtraGroup::Pressure));
  if (source.family != Source::kExtra) return static_cast<ScrapePart>(source.family);
  return static_cast<ScrapePart>(static_cast<int>(ScrapePart::Pressure) + static_cast<int>(source.group));
}

std::uint64_t nowNanoseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The errors that mean a child cgroup (or its controller's folder, or the
// file of a controller it does not have) is not there: normal, as cgroups
// come and go between the listing and the reading.
bool gone(int errnum) { return errnum == ENOENT || errnum == ENOTDIR || errnum == ENODEV; }

// A child's other failures are told once per file, so that a file that
// keeps failing does not write a line per scrape. The files told about are
// remembered up to a bound; past it, further ones are not told. True the
// first time.
bool firstFailureOf(const std::string& path) {
  constexpr std::size_t kMaxReported = 4096;
  static std::mutex mu;
  static auto* reported = new std::unordered_set<std::string>();  // never destroyed: scrapes outlive exit
  std::lock_guard lock(mu);
  return reported->size() < kMaxReported && reported->insert(path).second;
}

}  // namespace

class CgroupCollector::Readers {
 public:
  // As many as the cores, up to four: reading is CPU-bound.
  Readers() : slots_(static_cast<std::ptrdiff_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u))) {
    for (unsigned i = 0, n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u); i < n; ++i) {
      sets_.push_back(std::make_unique<KeptFileSet>());
      idle_.push_back(sets_.back().get());
    }
  }

  // One scrape's set of kept files, while one is free. A scrape never waits
  // for a set: one stuck on a file that blocks would hold up every scrape
  // behind it. Without a set it reads through its own thread's files.
  class Turn {
   public:
    explicit Turn(Readers& readers) : readers_(readers), set_(readers.tryTake()) {
      if (set_ != nullptr) use_.emplace(*set_);
    }
    ~Turn() {
      use_.reset();
      if (set_ != nullptr) readers_.give(set_);
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    Readers& readers_;
    KeptFileSet* set_;
    std::optional<KeptFileSet::Use> use_;
  };

 private:
  KeptFileSet* tryTake() {
    if (!slots_.try_acquire()) return nullptr;
    std::lock_guard lock(mu_);
    KeptFileSet* set = idle_.back();
    idle_.pop_back();
    return set;
  }

  void give(KeptFileSet* set) {
    {
      std::lock_guard lock(mu_);
      idle_.push_back(set);
    }
    slots_.release();
  }

  std::counting_semaphore<4> slots_;
  std::mutex mu_;
  std::vector<std::unique_ptr<KeptFileSet>> sets_;
  std::vector<KeptFileSet*> idle_;
};

CgroupCollector::CgroupCollector(std::string root, std::shared_ptr<baseMetrics> cpuUsage,
                                 std::shared_ptr<baseMetrics> memoryUsage, std::shared_ptr<baseMetrics> blkioStats)
    : readers_(std::make_unique<Readers>()),
      cpuUsage(std::move(cpuUsage)),
      memoryUsage(std::move(memoryUsage)),
      blkioStats(std::move(blkioStats)) {
  auto counter = [](std::string name, std::string help, std::vector<std::string> labels) {
    return NewMetrics(prom::NewDesc(std::move(name), std::move(help), labels), labels, prom::ValueType::Counter);
  };
  extraFamilies_[kCPUPeriods] =
      counter("cgroup_cpu_periods_total", "CPU bandwidth enforcement periods that have elapsed.", {"cgroup"});
  extraFamilies_[kCPUThrottledPeriods] = counter(
      "cgroup_cpu_throttled_periods_total", "CPU bandwidth periods in which the cgroup was throttled.", {"cgroup"});
  extraFamilies_[kCPUThrottledSeconds] = counter("cgroup_cpu_throttled_seconds_total",
                                                 "Time the cgroup's tasks spent throttled, in seconds.", {"cgroup"});
  auto gauge = [](std::string name, std::string help, std::vector<std::string> labels) {
    return NewMetrics(prom::NewDesc(std::move(name), std::move(help), labels), labels);
  };
  extraFamilies_[kMemoryLimit] = gauge("cgroup_memory_limit_bytes", "Memory limit of the cgroup in bytes.", {"cgroup"});
  extraFamilies_[kCPULimit] =
      gauge("cgroup_cpu_limit_cores", "CPU bandwidth limit of the cgroup, in CPUs (quota / period).", {"cgroup"});
  extraFamilies_[kOOMKills] = counter("cgroup_memory_oom_kills_total",
                                      "Processes killed by the OOM killer (host-wide for the root cgroup).", {"cgroup"});
  extraFamilies_[kOOMEvents] =
      counter("cgroup_memory_oom_events_total", "Times the cgroup's memory limit was hit and OOM was invoked.",
              {"cgroup"});
  extraFamilies_[kWorkingSet] = gauge("cgroup_memory_working_set_bytes",
                                      "Memory in use in bytes, less the inactive file cache.", {"cgroup"});
  extraFamilies_[kPressureWaiting] = counter(
      "cgroup_pressure_waiting_seconds_total",
      "Time in seconds that some tasks of the cgroup waited for the resource (pressure stall \"some\").",
      {"cgroup", "resource"});
  extraFamilies_[kPressureStalled] = counter(
      "cgroup_pressure_stalled_seconds_total",
      "Time in seconds that all non-idle tasks of the cgroup stalled on the resource (pressure stall \"full\").",
      {"cgroup", "resource"});
  static_assert(kExtraFamilyCount <= std::extent_v<decltype(extraFamilies_)>);
  SetRoot(root);
}

CgroupCollector::~CgroupCollector() = default;

void CgroupCollector::SetRoot(const std::string& root) {
  knownLayout.store(0, std::memory_order_relaxed);
  root_ = root;
  v1Folders[0] = root + "/cpuacct";
  v1Folders[1] = root + "/memory";
  v1Folders[2] = root + "/blkio";
  v1Folders[3] = root + "/cpu";
  controllersPath = root + "/cgroup.controllers";
}

void CgroupCollector::SetSelection(Selection selection, Warn warn) {
  selection_ = std::move(selection);
  warn_ = warn ? std::move(warn) : [](const std::string&) {};
}

void CgroupCollector::SetExtraGroups(ExtraGroups groups, Warn warn) {
  extraGroups_ = groups;
  if (warn) warn_ = std::move(warn);
}

bool CgroupCollector::enabled(const Source& source) const {
  return source.family != Source::kExtra || (extraGroups_ >> static_cast<unsigned>(source.group) & 1) != 0;
}

void CgroupCollector::reportChildFailure(const Source& source, const std::string& path,
                                         const errors::Error& err) const {
  if (firstFailureOf(path)) warn_(fmt::format("{}{} (reported once for this file)", source.failure, err));
}

Layout CgroupCollector::DetectLayout() const {
  for (const auto& folder : std::span(v1Folders, 3)) {
    if (isDirectory(folder)) return Layout::V1;
  }
  return ::access(controllersPath.c_str(), F_OK) == 0 ? Layout::Unified : Layout::V1;
}

void CgroupCollector::Collect(const prom::MetricSink& sink) {
  std::optional<Readers::Turn> turn;
  if (!selection_.RootOnly()) turn.emplace(*readers_);
  CgroupFile::ForgetKeptAfterMountChange();
  int known = knownLayout.load(std::memory_order_relaxed);
  Layout layout = known != 0 ? static_cast<Layout>(known - 1) : DetectLayout();
  ScrapeReport* report = reportOn_ ? &ThreadScrapeReport() : nullptr;
  if (report != nullptr) startReport(*report, layout);
  bool cpuRead;
  if (selection_.RootOnly()) {
    cpuRead = collectCgroup(sink, layout, "/", report);
  } else {
    thread_local CgroupPaths paths;
    const std::uint64_t start = report != nullptr ? nowNanoseconds() : 0;
    FindSelected(layout, paths);
    if (report != nullptr) {
      report->ran[static_cast<std::size_t>(ScrapePart::Walk)] = true;
      report->nanoseconds[static_cast<std::size_t>(ScrapePart::Walk)] = nowNanoseconds() - start;
    }
    cpuRead = CollectPaths(sink, layout, paths);
  }
  knownLayout.store(cpuRead ? static_cast<int>(layout) + 1 : 0, std::memory_order_relaxed);
}

void CgroupCollector::startReport(ScrapeReport& report, Layout layout) const {
  report.Clear();
  report.unified = layout == Layout::Unified;
  for (ScrapePart part : {ScrapePart::CPU, ScrapePart::Memory, ScrapePart::IO}) {
    report.ran[static_cast<std::size_t>(part)] = true;
  }
  for (const Source& source : tableOf(layout).sources) {
    if (enabled(source)) report.ran[static_cast<std::size_t>(partOf(source))] = true;
  }
}

void CgroupCollector::FindSelected(Layout layout, CgroupPaths& paths) {
  paths.Clear();
  if (layout == Layout::Unified) {
    FindCgroups(std::span(&root_, 1), selection_, paths);
  } else {
    // The cpu hierarchy is walked only for its groups, so that without them
    // a cgroup of its own alone is never selected.
    constexpr unsigned kCPUGroups =
        1u << static_cast<unsigned>(ExtraGroup::Throttling) | 1u << static_cast<unsigned>(ExtraGroup::Limits);
    FindCgroups(std::span(v1Folders, (extraGroups_ & kCPUGroups) != 0 ? 4 : 3), selection_, paths);
  }
  paths.SortUnique();
  const auto limit = static_cast<std::size_t>(selection_.limit);
  std::size_t found = paths.Size();
  std::size_t left = found > limit ? found - limit : 0;
  paths.Truncate(limit);
  if (reportOn_) {
    ScrapeReport& report = ThreadScrapeReport();
    report.selection = true;
    report.selected = found;
    report.dropped = left;
  }
  if (leftOut_.exchange(left, std::memory_order_relaxed) != left && left > 0) {
    warn_(fmt::format(
        "cgroups: {} of {} selected cgroups left out by the limit of {} (the first {} in path order are "
        "exported); raise cgroups.limit in the configuration file to export them",
        left, found, limit, limit));
  }
}

bool CgroupCollector::CollectPaths(const prom::MetricSink& sink, Layout layout, const CgroupPaths& paths) {
  ScrapeReport* report = reportOn_ ? &ThreadScrapeReport() : nullptr;
  const HierarchyFolders folders(root_, layout);
  bool rootRead = false;
  for (std::size_t i = 0; i < paths.Size(); ++i) {
    std::string_view cgroup = paths[i];
    bool cpuRead = collectCgroup(sink, layout, cgroup, report, &folders);
    if (cgroup == "/") rootRead = cpuRead;
  }
  return rootRead;
}

bool CgroupCollector::collectCgroup(const prom::MetricSink& sink, Layout layout, std::string_view cgroup,
                                    ScrapeReport* report, const HierarchyFolders* folders) const {
  const bool root = cgroup == "/";
  const Table table = tableOf(layout);
  thread_local FileText texts[kMaxTextSlots];
  for (std::size_t i = kFirstShared; i < kMaxTextSlots; ++i) texts[i].read = false;
  const Where where{root_, procRoot_, cgroup, folders};
  std::uint64_t mark = report != nullptr ? nowNanoseconds() : 0;
  bool cpuRead = true;
  for (std::size_t i = 0; i < table.sources.size(); ++i) {
    const Source& source = table.sources[i];
    if (!enabled(source) || source.scope == (root ? Source::kChildrenOnly : Source::kRootOnly)) continue;
    Failure failure = collectSource(sink, source, table.slots[i], where, texts);
    bool failed = false;
    if (failure.err && root && source.family != Source::kExtra) {
      // The root's usage files are told on standard output, every time.
      text::PrintStdout(std::string(source.failure) + failure.err.message() + "\n");
      if (source.family == Source::kCPU) cpuRead = false;
      failed = true;
    } else if (failure.err) {
      // A kernel booted without pressure stall information answers its
      // cgroup pressure files so: as normal as a missing file.
      const bool absent = gone(failure.errnum) || (source.family == Source::kExtra && failure.errnum == EOPNOTSUPP);
      if (!absent) reportChildFailure(source, pathOf(where, source, failure.also), failure.err);
      failed = !absent;
    }
    if (report != nullptr) {
      const auto part = static_cast<std::size_t>(partOf(source));
      const std::uint64_t now = nowNanoseconds();
      report->nanoseconds[part] += now - mark;
      mark = now;
      report->failed[part] = report->failed[part] || failed;
    }
  }
  return cpuRead;
}

Failure CgroupCollector::collectSource(const prom::MetricSink& sink, const Source& source, TextSlots slots,
                                       const Where& where, FileText* texts) const {
  const baseMetrics* families[] = {cpuUsage.get(), memoryUsage.get(), blkioStats.get(), nullptr};
  const baseMetrics* family = families[source.family];
  // An extra source never emits through the usage family slot.
  Emit emit{sink, family != nullptr ? *family : *cpuUsage, source.controller, where, source, extraFamilies_};
  if (source.collect.stream != nullptr) {
    CgroupFile file = openFile(where, source, false);
    if (!file.Opened()) return {errors::PathError("open", file.Path(), file.OpenError()), file.OpenError()};
    errors::Error err = source.collect.stream(file, emit);
    return {std::move(err), file.ReadError()};
  }
  const FileText& text = readText(texts[slots.file], slots.file, where, source, false);
  if (text.err) return {text.err, text.errnum};
  if (!source.alsoFile.empty()) {
    const FileText& also = readText(texts[slots.also], slots.also, where, source, true);
    if (also.err) return {also.err, also.errnum, true};
    emit.alsoText = also.text;
  }
  return {source.collect.parse(text.text, emit)};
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

errors::Error CheckCgroupRoot(const std::string& root) {
  if (root.empty() || root.front() != '/') {
    return errors::Errorf("cgroup_root \"{}\" is a relative path: it is read from the working directory", root);
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return errors::Error::Wrap("cgroup_root: ", errors::PathError("stat", root, errno));
  if (!S_ISDIR(st.st_mode)) return errors::Errorf("cgroup_root {}: not a directory", root);
  return {};
}

namespace {

const std::shared_ptr<CgroupCollector>& serviceCollector() {
  // Never destroyed: scrapes may still run on worker threads while the process exits.
  static const auto* const collector = new std::shared_ptr<CgroupCollector>(NewCgroupCollector());
  return *collector;
}

// The service's one collector is in place before the entry point runs.
[[maybe_unused]] const bool registered = [] {
  exporter::globalRegistry().Register(serviceCollector());
  return true;
}();

}  // namespace

errors::Error UseCgroupRoot(const std::string& root) {
  if (root.empty()) return {};
  serviceCollector()->SetRoot(root);
  return CheckCgroupRoot(root);
}

void UseCgroupSelection(Selection selection, CgroupCollector::Warn warn) {
  serviceCollector()->SetSelection(std::move(selection), std::move(warn));
}

void UseExtraMetrics(const std::vector<std::string>& names, CgroupCollector::Warn warn) {
  serviceCollector()->SetExtraGroups(ExtraGroupsNamed(names), std::move(warn));
}

void UseScrapeReport(bool on) { serviceCollector()->SetScrapeReport(on); }

}  // namespace metrics
