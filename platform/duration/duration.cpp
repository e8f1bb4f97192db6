/*
 * Converts between duration text and signed 64-bit nanosecond counts. Parse strips the sign, adds
 * up the number and unit groups as an unsigned magnitude, and applies the sign last, because the
 * negative range reaches one nanosecond further than the positive one. Format also works on the
 * unsigned magnitude and peels digits off its low end, so the text is built from its last
 * character to its first.
 */
#include "platform/duration/duration.h"

#include <cstdint>
#include <limits>

#include "platform/text/text.h"

namespace duration {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
// Magnitude of the most negative value; positive results must stay below it.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

errors::Error invalid(std::string_view text, std::string_view reason) {
  return errors::Errorf("invalid duration \"{}\": {}", text, reason);
}


// Zero means an unknown unit, which no real unit can be confused with. Microseconds have three
// spellings, as the micro sign and the Greek mu are different characters in UTF-8.
std::uint64_t unitValue(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

// Writes backwards from the end of a buffer: the digits are produced lowest first.
class BackwardWriter {
 public:
  // There is no bounds check: the longest text Format makes, -2562047h47m16.854775808s, takes 25
  // of the 40 bytes.
  void put(char c) { buf_[--pos_] = c; }
  // Goes through the text in reverse so that it reads forwards in the buffer, which also keeps
  // multi-byte characters intact.
  void put(std::string_view text) {
    for (auto it = text.rbegin(); it != text.rend(); ++it) put(*it);
  }
  void putInt(std::uint64_t v) {
    // Runs at least once, so zero prints as 0, as in 1h0m0s.
    do {
      put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  // The fractional digits of v / 10^prec, trailing zeros and a bare point
  // dropped; returns v / 10^prec.
  std::uint64_t putFraction(std::uint64_t v, int prec) {
    // Stays false until the first nonzero digit from the right. With v = 1500 and prec = 3 the two
    // zeros are skipped, 5 and the point are written, and 1 is returned.
    bool printing = false;
    for (int i = 0; i < prec; i++) {
      char digit = static_cast<char>('0' + v % 10);
      printing = printing || digit != '0';
      if (printing) put(digit);
      v /= 10;
    }
    if (printing) put('.');
    return v;
  }
  std::string str() const { return std::string(buf_ + pos_, sizeof buf_ - pos_); }

 private:
  char buf_[40];
  std::size_t pos_ = sizeof buf_;
};

}  // namespace

errors::Result<Duration> Parse(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The only number accepted without a unit; the sign is already gone, so -0 passes as well.
  if (s == "0") return {Duration::zero(), {}};
  if (s.empty()) return {{}, invalid(text, "empty")};

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(text::IsDigit(s[0]) || s[0] == '.')) return {{}, invalid(text, "expected a number")};
    // Integer part; an overflow here can only mean the whole value is too large.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && text::IsDigit(s[i]); i++) {
      // Up to this bound, whole * 10 + 9 still fits. The flag stays set while the loop runs on to
      // the end of the digits, so a wrapped value is never used.
      if (whole > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    bool hadWhole = i > 0;
    // Fraction: kept as digits/scale, extra digits beyond precision ignored.
    std::uint64_t fraction = 0;
    std::uint64_t scale = 1;
    bool hadFraction = false;
    if (i < s.size() && s[i] == '.') {
      i++;
      for (; i < s.size() && text::IsDigit(s[i]); i++) {
        hadFraction = true;
        // Stops once scale is 10^18, so 18 digits count and neither fraction nor scale can
        // overflow.
        if (scale <= std::numeric_limits<std::uint64_t>::max() / 10 / 10) {
          fraction = fraction * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!hadWhole && !hadFraction) return {{}, invalid(text, "expected a number")};
    if (overflow) return {{}, invalid(text, "out of range")};
    std::size_t unitEnd = i;
    while (unitEnd < s.size() && !(text::IsDigit(s[unitEnd]) || s[unitEnd] == '.')) unitEnd++;
    std::string_view unitText = s.substr(i, unitEnd - i);
    if (unitText.empty()) return {{}, invalid(text, "missing unit")};
    std::uint64_t unit = unitValue(unitText);
    if (unit == 0) return {{}, invalid(text, fmt::format("unknown unit \"{}\"", unitText))};
    // Dividing the limit avoids a product that could wrap: for hours the quotient is 2562047, so
    // 2562048h is refused here.
    if (whole > kLimit / unit) return {{}, invalid(text, "out of range")};
    std::uint64_t value = whole * unit;
    // For 1.5h, fraction is 5 and scale is 10, which adds half of kHour, or 30 minutes. A
    // remainder below one nanosecond is cut off.
    if (fraction > 0) {
      // fraction/scale < 1, so this adds less than one unit; long double keeps it exact enough.
      value += static_cast<std::uint64_t>(static_cast<long double>(fraction) * static_cast<long double>(unit) /
                                          static_cast<long double>(scale));
      if (value > kLimit) return {{}, invalid(text, "out of range")};
    }
    total += value;
    if (total > kLimit) return {{}, invalid(text, "out of range")};
    s.remove_prefix(unitEnd);
  }
  if (negative) {
    // A magnitude of 2^63 has no positive signed counterpart to negate, so the minimum is returned
    // directly.
    return {Duration(total == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(total)), {}};
  }
  if (total == kLimit) return {{}, invalid(text, "out of range")};
  return {Duration(static_cast<std::int64_t>(total)), {}};
}

std::string Format(Duration d) {
  std::int64_t n = d.count();
  bool negative = n < 0;
  // Negates in unsigned arithmetic, where the minimum value becomes 2^63 without signed overflow.
  std::uint64_t u = negative ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  if (u == 0) return "0s";
  BackwardWriter out;
  if (u < kSecond) {
    int prec;
    if (u < kMicrosecond) {
      prec = 0;
      out.put("ns");
    } else if (u < kMillisecond) {
      prec = 3;
      out.put("\xC2\xB5s");
    } else {
      prec = 6;
      out.put("ms");
    }
    out.putInt(out.putFraction(u, prec));
  } else {
    out.put('s');
    // Leaves whole seconds in u. For 90s all nine fractional digits are zero and vanish, then 30
    // and 1 are written around the m, giving 1m30s.
    u = out.putFraction(u, 9);
    out.putInt(u % 60);
    u /= 60;
    // Larger units appear only when they are not zero, but once hours are shown the minutes and
    // seconds are too.
    if (u > 0) {
      out.put('m');
      out.putInt(u % 60);
      u /= 60;
      if (u > 0) {
        out.put('h');
        out.putInt(u);
      }
    }
  }
  if (negative) out.put('-');
  return out.str();
}

}  // namespace duration
