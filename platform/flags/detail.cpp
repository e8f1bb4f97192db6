#include "platform/flags/detail.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/text/text.h"

namespace flags::detail {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Characters as the reader sees them: UTF-8 continuation bytes do not count.
std::int64_t displayLength(std::string_view s) {
  return std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// A line that ends a sentence or a clause is a better place to break.
std::int64_t breakPenalty(std::string_view lastWord) {
  switch (lastWord.back()) {
    case '.':
    case ',':
    case ':':
    case ';':
      return 0;
    default:
      return 64;
  }
}

// Line-breaking cost: overflow outranks everything else.
struct Score {
  std::int64_t overflow = 0;
  std::int64_t slack = 0;

  Score operator+(const Score& other) const { return {overflow + other.overflow, slack + other.slack}; }
  bool operator<(const Score& other) const {
    return overflow != other.overflow ? overflow < other.overflow : slack < other.slack;
  }
};

errors::Error invalidNumber(std::string_view text, std::string_view reason) {
  return errors::Errorf("invalid number {:?}: {}", text, reason);
}

}  // namespace

std::vector<std::string> Wrap(std::string_view text, std::int64_t width) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < text.size();) {
    if (isSpace(text[i])) {
      i++;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !isSpace(text[end])) end++;
    words.push_back(text.substr(i, end - i));
    i = end;
  }
  if (words.empty()) return {};

  const std::size_t n = words.size();
  // total[k]: the length of words[0..k) with one blank after each word.
  std::vector<std::int64_t> total(n + 1, 0);
  for (std::size_t k = 0; k < n; k++) total[k + 1] = total[k] + displayLength(words[k]) + 1;
  // Beyond the whole text's length every width lays it out the same way, so
  // clamping keeps the squares far from overflowing.
  const std::int64_t limit = std::clamp<std::int64_t>(width, 0, total[n]);

  auto weight = [&](std::size_t i, std::size_t j) -> Score {
    std::int64_t length = total[j] - 1 - total[i];
    bool last = j == n;
    if (length > limit) {
      std::int64_t over = length - limit;
      return {over * over, last ? 0 : breakPenalty(words[j - 1])};
    }
    if (last) return {};
    std::int64_t free = limit - length;
    return {0, free * free + breakPenalty(words[j - 1])};
  };

  // best[j]: the cheapest layout of words[0..j); from[j]: where its last line starts.
  std::vector<Score> best(n + 1);
  std::vector<std::size_t> from(n + 1, 0);
  for (std::size_t j = 1; j <= n; j++) {
    best[j] = best[0] + weight(0, j);
    from[j] = 0;
    for (std::size_t i = 1; i < j; i++) {
      Score candidate = best[i] + weight(i, j);
      if (candidate < best[j]) {
        best[j] = candidate;
        from[j] = i;
      }
    }
  }

  std::vector<std::size_t> starts;
  for (std::size_t j = n; j > 0; j = from[j]) starts.push_back(from[j]);
  std::reverse(starts.begin(), starts.end());
  std::vector<std::string> lines;
  for (std::size_t k = 0; k < starts.size(); k++) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] : n;
    std::string line;
    for (std::size_t w = starts[k]; w < end; w++) {
      if (w > starts[k]) line += ' ';
      line += words[w];
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

errors::Result<std::int64_t> ReadInt64(std::string_view text) {
  // Only decimal notation: the floating-point reader underneath would also
  // take "inf", "nan" and the like, which are no integers.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
  const std::size_t mantissaStart = i;
  while (i < text.size() && text::IsDigit(text[i])) i++;
  const std::size_t integerEnd = i;
  std::size_t fractionEnd = i;
  if (i < text.size() && text[i] == '.') {
    i++;
    while (i < text.size() && text::IsDigit(text[i])) i++;
    fractionEnd = i;
  }
  const std::string_view integerPart = text.substr(mantissaStart, integerEnd - mantissaStart);
  const std::string_view fractionPart =
      fractionEnd > integerEnd ? text.substr(integerEnd + 1, fractionEnd - integerEnd - 1) : std::string_view();
  if (integerPart.empty() && fractionPart.empty()) return {0, invalidNumber(text, "not a decimal number")};
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size() || !text::IsDigit(text[i])) return {0, invalidNumber(text, "not a decimal number")};
    for (; i < text.size() && text::IsDigit(text[i]); i++) {
      // Saturate: anything this large is out of every range anyway.
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  if (i != text.size()) return {0, invalidNumber(text, "not a decimal number")};

  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: too large to represent, or so small that it
    // truncates to zero. The position of the first significant digit tells.
    std::int64_t magnitude = exponent;
    std::size_t first = integerPart.find_first_not_of('0');
    if (first != std::string_view::npos) {
      magnitude += static_cast<std::int64_t>(integerPart.size() - first) - 1;
    } else if (std::size_t firstFraction = fractionPart.find_first_not_of('0');
               firstFraction != std::string_view::npos) {
      magnitude -= static_cast<std::int64_t>(firstFraction) + 1;
    }
    if (magnitude >= 0) return {0, invalidNumber(text, "out of the floating-point range")};
    return {0, {}};
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return {0, invalidNumber(text, "not a decimal number")};
  }
  // 2^63 is exact as a double; every double below it truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit || value < -kLimit) return {0, invalidNumber(text, "out of the 64-bit integer range")};
  return {static_cast<std::int64_t>(value), {}};
}

int OutputWidth(const std::optional<std::string>& columns, int terminalColumns) {
  if (columns) {
    std::string_view s = *columns;
    if (s.size() > 1 && s[0] == '+' && text::IsDigit(s[1])) s.remove_prefix(1);
    // Any 64-bit integer counts; beyond int the layout no longer changes
    // (no line is that long, and none fits below zero), so it is clamped.
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) {
      return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                        std::numeric_limits<int>::max()));
    }
  }
  return terminalColumns > 0 ? terminalColumns : 80;
}

std::string LastPathElement(std::string_view path) {
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return {};
  path = path.substr(0, end + 1);
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace flags::detail
