/*
 * Turns a size text into a byte count: the leading run of digits, dots and commas becomes a
 * double, the trimmed and lower-cased remainder is looked up in a unit table, and the product is
 * range-checked before it is cut to an integer. The number is judged before the unit, so a text
 * wrong in both reports the number. Errors come back with a value of 0.
 */
#include "pkg/logger/bytesize.h"

#include <charconv>
#include <string>
#include <system_error>

#include "pkg/logger/unicode.h"

namespace logger {

namespace {

struct Unit {
  std::string_view word;
  double multiplier;
};

constexpr double kilo = 1e3, kibi = 1024.0;
// Matched by whole word after lower-casing, so row order does not matter, and a new word must be
// entered in lower case.
constexpr Unit units[] = {
    {"", 1},
    {"b", 1},
    {"k", kilo},
    {"kb", kilo},
    {"ki", kibi},
    {"kib", kibi},
    {"m", kilo * kilo},
    {"mb", kilo * kilo},
    {"mi", kibi * kibi},
    {"mib", kibi * kibi},
    {"g", 1e9},
    {"gb", 1e9},
    {"gi", kibi * kibi * kibi},
    {"gib", kibi * kibi * kibi},
    {"t", 1e12},
    {"tb", 1e12},
    {"ti", kibi * kibi * kibi * kibi},
    {"tib", kibi * kibi * kibi * kibi},
    {"p", 1e15},
    {"pb", 1e15},
    {"pi", kibi * kibi * kibi * kibi * kibi},
    {"pib", kibi * kibi * kibi * kibi * kibi},
    {"e", 1e18},
    {"eb", 1e18},
    {"ei", kibi * kibi * kibi * kibi * kibi * kibi},
    {"eib", kibi * kibi * kibi * kibi * kibi * kibi},
};

// 2 to the power 64, exactly representable as a double.
constexpr double limit = 18446744073709551616.0;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

errors::Result<std::uint64_t> ParseByteSize(std::string_view text) {
  std::size_t runEnd = 0;
  while (runEnd < text.size() &&
         ((text[runEnd] >= '0' && text[runEnd] <= '9') || text[runEnd] == '.' || text[runEnd] == ',')) {
    ++runEnd;
  }
  std::string number;
  for (char c : text.substr(0, runEnd)) {
    // A comma is no decimal sign: "1,5MB" reads as 15 MB.
    if (c != ',') number.push_back(c);
  }
  double value = 0;
  const char* end = number.data() + number.size();
  auto [stop, ec] = std::from_chars(number.data(), end, value, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range && stop == end) {
    // Out of range is either too large or so small it is zero; only the
    // integer part tells which.
    if (number.find_first_not_of('0') != number.find('.')) {
      return {0, errors::Errorf("size number out of range: {:?}", std::string_view(text))};
    }
    value = 0;
  } else if (ec != std::errc() || stop != end) {
    // "1.2.3" ends here because reading stops at the second dot, and a text without a leading
    // number because the digit run is empty.
    return {0, errors::Errorf("invalid size number: {:?}", std::string_view(text))};
  }

  std::string_view rest = text.substr(runEnd);
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && isSpace(rest.back())) rest.remove_suffix(1);
  std::string word = detail::ToLower(rest);
  for (const Unit& unit : units) {
    if (unit.word != word) continue;
    double bytes = value * unit.multiplier;
    // The cast below is undefined from 2^64 up. 16EiB is 16 * 2^60, exactly the limit, and is
    // refused; 18EB, 1.8e19, still fits.
    if (bytes >= limit) return {0, errors::Errorf("too large: {}", text)};
    return {static_cast<std::uint64_t>(bytes), {}};
  }
  return {0, errors::Errorf("unhandled size name: {}", word)};
}

}  // namespace logger
