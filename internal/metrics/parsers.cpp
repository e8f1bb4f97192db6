#include "internal/metrics/parsers.h"

#include <algorithm>
#include <bit>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/text/text.h"

namespace metrics {

std::string_view nextLine(std::string_view& text) {
  std::size_t lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  return line;
}

namespace {

// The blanks of the C locale, the only one the service runs in: what the
// kernel's files separate their fields with.
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), text::IsDigit);
}

// The next blank-separated field of line from pos on; empty past the last.
std::string_view nextField(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && isBlank(line[pos])) pos++;
  std::size_t start = pos;
  while (pos < line.size() && !isBlank(line[pos])) pos++;
  return line.substr(start, pos - start);
}

// The first value of each key in a file of "key value" lines (cpu.stat,
// memory.stat). Other keys and other lines are ignored: the kernel adds
// keys over time. A wanted key that is absent, or whose value does not
// parse, is the error.
template <std::size_t N>
errors::Error findKeyedValues(std::string_view text, const std::string_view (&keys)[N], std::uint64_t (&values)[N]) {
  bool found[N] = {};
  std::size_t missing = N;
  while (!text.empty() && missing > 0) {
    std::string_view line = nextLine(text);
    std::size_t pos = 0;
    std::string_view key = nextField(line, pos);
    std::string_view value = nextField(line, pos);
    if (value.empty() || !nextField(line, pos).empty()) continue;
    for (std::size_t i = 0; i < N; i++) {
      if (found[i] || key != keys[i]) continue;
      auto [parsed, err] = parseUint(value);
      if (err) return errors::Errorf("{}: {}", key, err);
      values[i] = parsed;
      found[i] = true;
      missing--;
    }
  }
  for (std::size_t i = 0; i < N; i++) {
    if (!found[i]) return errors::Errorf("no {}", keys[i]);
  }
  return {};
}

// Whether text is all digits, into value. Nineteen digits always fit in 64
// bits, so text shorter than 20 bytes takes one pass and no overflow check.
inline bool takeShortDigits(std::string_view text, std::uint64_t& value) {
  value = 0;
  for (char c : text) {
    auto digit = static_cast<unsigned>(c - '0');
    if (digit > 9) return false;
    value = value * 10 + digit;
  }
  return true;
}

// What parseUint takes from text, without building the error it drops.
inline std::optional<std::uint64_t> uintOf(std::string_view text) {
  std::uint64_t value = 0;
  if (!text.empty() && text.size() < 20) {
    if (!takeShortDigits(text, value)) return std::nullopt;
    return value;
  }
  auto [parsed, err] = parseUint(text);
  if (err) return std::nullopt;
  return parsed;
}

// Takes one line from p on, through its line feed, in one pass over the
// bytes: what parseBlkIOLine means, and how the collector takes the lines
// too long for takeShortBlkIOLine.
[[gnu::always_inline]] inline std::optional<BlkIOLine> takeBlkIOLine(const char*& p, const char* end) {
  std::string_view fields[3];
  std::size_t n = 0;
  while (true) {
    while (p < end && *p != '\n' && isBlank(*p)) ++p;
    if (p == end || *p == '\n') break;
    if (n == 3) {
      // A fourth field: not a line of ours.
      const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      p = lf != nullptr ? static_cast<const char*>(lf) + 1 : end;
      return std::nullopt;
    }
    const char* start = p;
    while (p < end && !isBlank(*p)) ++p;
    fields[n++] = std::string_view(start, static_cast<std::size_t>(p - start));
  }
  if (p < end) ++p;
  if (n != 3) return std::nullopt;
  std::optional<std::uint64_t> bytes = uintOf(fields[2]);
  if (!bytes) return std::nullopt;
  return BlkIOLine{fields[0], fields[1], *bytes};
}

#ifdef __SSE2__
// Bit i stands for byte i of the 32 at p.
struct Window {
  std::uint32_t blank = 0;  // line feeds included
  std::uint32_t feed = 0;
  std::uint32_t digit = 0;
};

Window windowAt(const char* p) {
  Window w;
  for (int half = 0; half < 2; ++half) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * half));
    // As signed bytes, those from 0x80 on are negative: never in '\t'..'\r'.
    __m128i control =
        _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('\t' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('\r' + 1)));
    __m128i blank = _mm_or_si128(control, _mm_cmpeq_epi8(x, _mm_set1_epi8(' ')));
    __m128i offset = _mm_sub_epi8(x, _mm_set1_epi8('0'));
    __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(9)), offset);
    const int shift = 16 * half;
    w.blank |= static_cast<std::uint32_t>(_mm_movemask_epi8(blank)) << shift;
    w.feed |= static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n')))) << shift;
    w.digit |= static_cast<std::uint32_t>(_mm_movemask_epi8(digit)) << shift;
  }
  return w;
}

// The value of the n (1 to 8) digits at p; reads 8 bytes. The first digit
// is the lowest byte: shifted up, the bytes past the number fall out and
// zero bytes come in, which count as leading zeros.
std::uint64_t upToEightDigits(const char* p, unsigned n) {
  std::uint64_t chunk;
  std::memcpy(&chunk, p, sizeof chunk);
  chunk <<= 8 * (8 - n);
  chunk = (chunk & 0x0F0F0F0F0F0F0F0F) * 2561 >> 8;
  chunk = (chunk & 0x00FF00FF00FF00FF) * 6553601 >> 16;
  return (chunk & 0x0000FFFF0000FFFF) * 42949672960001 >> 32;
}

// takeBlkIOLine for a line shorter than 32 bytes, without a loop over its
// bytes: its blanks, line feed and digits come from a few vector compares,
// its fields from the runs of bits that are not blanks. Longer lines go to
// takeBlkIOLine. A host with a thousand devices has six thousand lines per
// scrape. Reads up to kBlkIOLinesSlack bytes past end.
[[gnu::always_inline]] inline std::optional<BlkIOLine> takeShortBlkIOLine(const char*& p, const char* end) {
  const auto avail = static_cast<std::size_t>(end - p);
  const Window w = windowAt(p);
  const std::uint32_t feed = avail >= 32 ? w.feed : w.feed & ((1u << avail) - 1);
  unsigned length;  // without the line feed
  if (feed != 0) {
    length = static_cast<unsigned>(std::countr_zero(feed));
  } else if (avail < 32) {
    length = static_cast<unsigned>(avail);
  } else {
    return takeBlkIOLine(p, end);
  }
  const char* line = p;
  p += length + (feed != 0 ? 1 : 0);
  const std::uint32_t word = ~w.blank & ((1u << length) - 1);
  std::uint32_t starts = word & ~(word << 1);
  std::uint32_t ends = word & ~(word >> 1);  // the last byte of each field
  unsigned first[3];
  unsigned last[3];
  for (int i = 0; i < 3; ++i) {
    if (starts == 0) return std::nullopt;
    first[i] = static_cast<unsigned>(std::countr_zero(starts));
    last[i] = static_cast<unsigned>(std::countr_zero(ends));
    starts &= starts - 1;
    ends &= ends - 1;
  }
  if (starts != 0) return std::nullopt;  // a fourth field
  const unsigned n = last[2] - first[2] + 1;
  const std::uint32_t run = ((1u << n) - 1) << first[2];
  const char* count = line + first[2];
  std::uint64_t bytes;
  if (n <= 16 && (w.digit & run) == run) {
    bytes = n <= 8 ? upToEightDigits(count, n)
                   : upToEightDigits(count, n - 8) * 100000000 + upToEightDigits(count + n - 8, 8);
  } else {
    std::optional<std::uint64_t> parsed = uintOf(std::string_view(count, n));
    if (!parsed) return std::nullopt;
    bytes = *parsed;
  }
  return BlkIOLine{std::string_view(line + first[0], last[0] - first[0] + 1),
                   std::string_view(line + first[1], last[1] - first[1] + 1), bytes};
}
#endif

}  // namespace

errors::Result<std::uint64_t> parseUint(std::string_view text) {
  if (!text.empty() && text.size() < 20) {
    std::uint64_t value = 0;
    if (!takeShortDigits(text, value)) return {0, errors::Errorf("parsing \"{}\": invalid syntax", text)};
    return {value, {}};
  }
  bool digitsOnly = !text.empty();
  for (char c : text) digitsOnly &= static_cast<unsigned>(c - '0') <= 9;
  if (!digitsOnly) return {0, errors::Errorf("parsing \"{}\": invalid syntax", text)};
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    auto digit = static_cast<unsigned>(c - '0');
    overflow = overflow || __builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, digit, &value);
  }
  if (overflow) return {0, errors::Errorf("parsing \"{}\": value out of range", text)};
  return {value, {}};
}

std::optional<BlkIOLine> parseBlkIOLine(std::string_view line) {
  const char* p = line.data();
  return takeBlkIOLine(p, p + line.size());
}

std::size_t takeBlkIOLines(const char*& p, const char* end, std::span<BlkIOLine> out) {
  std::size_t n = 0;
  while (p < end && n < out.size()) {
#ifdef __SSE2__
    std::optional<BlkIOLine> line = takeShortBlkIOLine(p, end);
#else
    std::optional<BlkIOLine> line = takeBlkIOLine(p, end);
#endif
    if (line) out[n++] = *line;
  }
  return n;
}

errors::Result<std::uint64_t> parseCPUStat(std::string_view text) {
  static constexpr std::string_view keys[] = {"usage_usec"};
  std::uint64_t values[1] = {};
  errors::Error err = findKeyedValues(text, keys, values);
  return {values[0], err};
}

errors::Result<MemoryStat> parseMemoryStat(std::string_view text) {
  static constexpr std::string_view keys[] = {"anon", "file"};
  std::uint64_t values[2] = {};
  if (errors::Error err = findKeyedValues(text, keys, values)) return {{}, err};
  return {MemoryStat{values[0], values[1]}, {}};
}

errors::Result<std::optional<CPUThrottling>> parseCPUThrottling(std::string_view text, std::string_view timeKey) {
  const std::string_view keys[] = {"nr_periods", "nr_throttled", timeKey};
  std::uint64_t values[3] = {};
  if (errors::Error err = findKeyedValues(text, keys, values)) {
    if (err.message() == "no nr_periods") return {std::nullopt, {}};
    return {std::nullopt, err};
  }
  return {CPUThrottling{values[0], values[1], values[2]}, {}};
}

errors::Result<std::uint64_t> parseKeyedCount(std::string_view text, std::string_view key) {
  const std::string_view keys[] = {key};
  std::uint64_t values[1] = {};
  errors::Error err = findKeyedValues(text, keys, values);
  return {values[0], err};
}

errors::Result<std::optional<std::uint64_t>> parseOptionalKeyedCount(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    std::size_t pos = 0;
    if (nextField(line, pos) != key) continue;
    std::string_view value = nextField(line, pos);
    if (value.empty() || !nextField(line, pos).empty()) continue;
    auto [parsed, err] = parseUint(value);
    if (err) return {std::nullopt, errors::Errorf("{}: {}", key, err)};
    return {parsed, {}};
  }
  return {std::nullopt, {}};
}

errors::Result<MemoryEvents> parseMemoryEvents(std::string_view text) {
  static constexpr std::string_view keys[] = {"oom", "oom_kill"};
  std::uint64_t values[2] = {};
  if (errors::Error err = findKeyedValues(text, keys, values)) return {{}, err};
  return {MemoryEvents{values[0], values[1]}, {}};
}

namespace {

// The one word of a file such as memory.max, without its line feed.
std::string_view onlyWord(std::string_view text) {
  std::string_view line = nextLine(text);
  std::size_t pos = 0;
  std::string_view word = nextField(line, pos);
  return nextField(line, pos).empty() ? word : std::string_view();
}

}  // namespace

errors::Result<std::optional<std::uint64_t>> parseMemoryLimit(std::string_view text, std::uint64_t pageSize) {
  std::string_view word = onlyWord(text);
  if (word == "max" || word == "-1") return {std::nullopt, {}};
  auto [value, err] = parseUint(word);
  if (err) return {std::nullopt, err};
  // v1 writes its page counter's maximum, LONG_MAX pages' worth cut to whole pages.
  constexpr std::uint64_t kLongMax = 9223372036854775807u;
  if (pageSize > 0 && value >= kLongMax / pageSize * pageSize) return {std::nullopt, {}};
  return {value, {}};
}

errors::Result<std::optional<double>> parseCPUMax(std::string_view text) {
  std::string_view line = nextLine(text);
  std::size_t pos = 0;
  std::string_view quota = nextField(line, pos);
  std::string_view period = nextField(line, pos);
  if (quota.empty() || period.empty() || !nextField(line, pos).empty()) {
    return {std::nullopt, errors::Errorf("not \"quota period\": \"{}\"", line)};
  }
  auto [periodValue, periodErr] = parseUint(period);
  if (periodErr) return {std::nullopt, periodErr};
  if (periodValue == 0) return {std::nullopt, errors::Errorf("period 0")};
  if (quota == "max") return {std::nullopt, {}};
  auto [quotaValue, quotaErr] = parseUint(quota);
  if (quotaErr) return {std::nullopt, quotaErr};
  return {static_cast<double>(quotaValue) / static_cast<double>(periodValue), {}};
}

errors::Result<std::optional<std::uint64_t>> parseCFSQuota(std::string_view text) {
  std::string_view word = onlyWord(text);
  if (word == "-1") return {std::nullopt, {}};
  auto [value, err] = parseUint(word);
  if (err) return {std::nullopt, err};
  return {value, {}};
}

errors::Result<std::uint64_t> parseUnifiedWorkingSet(std::string_view text) {
  static constexpr std::string_view keys[] = {"anon", "file", "inactive_file"};
  std::uint64_t values[3] = {};
  if (errors::Error err = findKeyedValues(text, keys, values)) return {0, err};
  // The sum as the usage family has it (saturated: no wrap on absurd input);
  // a torn read may leave inactive_file above it.
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  std::uint64_t usage = values[0] > kMax - values[1] ? kMax : values[0] + values[1];
  return {usage > values[2] ? usage - values[2] : 0, {}};
}

errors::Result<Pressure> parsePressure(std::string_view text) {
  std::optional<std::uint64_t> totals[2];
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    std::size_t pos = 0;
    std::string_view kind = nextField(line, pos);
    int which = kind == "some" ? 0 : kind == "full" ? 1 : -1;
    if (which < 0 || totals[which]) continue;
    for (std::string_view word = nextField(line, pos); !word.empty(); word = nextField(line, pos)) {
      if (!word.starts_with("total=")) continue;
      auto [value, err] = parseUint(word.substr(6));
      if (err) return {{}, errors::Errorf("{} total: {}", kind, err)};
      totals[which] = value;
    }
    if (!totals[which]) return {{}, errors::Errorf("{} line without total=", kind)};
  }
  if (!totals[0]) return {{}, errors::Errorf("no some line")};
  return {Pressure{*totals[0], totals[1]}, {}};
}

std::optional<IOStatLine> parseIOStatLine(std::string_view line) {
  std::size_t pos = 0;
  IOStatLine parsed{nextField(line, pos), {}, {}, {}};
  std::size_t colon = parsed.device.find(':');
  if (colon == std::string_view::npos || !isDigits(parsed.device.substr(0, colon)) ||
      !isDigits(parsed.device.substr(colon + 1))) {
    return std::nullopt;
  }
  for (std::string_view word = nextField(line, pos); !word.empty(); word = nextField(line, pos)) {
    std::size_t eq = word.find('=');
    if (eq == 0 || eq == std::string_view::npos) return std::nullopt;
    std::string_view key = word.substr(0, eq);
    std::optional<std::uint64_t>* slot = key == "rbytes"   ? &parsed.rbytes
                                         : key == "wbytes" ? &parsed.wbytes
                                         : key == "dbytes" ? &parsed.dbytes
                                                           : nullptr;
    if (slot == nullptr) continue;
    auto [value, err] = parseUint(word.substr(eq + 1));
    if (err) {
      slot->reset();
    } else {
      *slot = value;
    }
  }
  return parsed;
}


errors::Result<std::uint64_t> firstLineUint(std::string_view text, const std::string& path) {
  if (text.empty()) return {0, {}};
  std::string_view line = nextLine(text);
  if (line.size() > kMaxLineLength) return {0, errors::Errorf("read {}: line too long", path)};
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto [value, err] = parseUint(line);
  if (err) return {0, errors::Errorf("failed to parse uint from {}: {}", path, err)};
  return {value, {}};
}

}  // namespace metrics
