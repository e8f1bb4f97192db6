/*
 * Turns a log entry into the finished bytes of a file line, a plain key=value console line or a
 * coloured console line. The Format functions discard what the buffer held and end with a newline,
 * while the helpers append, so the buffer is cleared or assigned before the first helper touches
 * it. File lines are normally built piece by piece, with a slower placeholder replacement for one
 * odd kind of file name. Message text is escaped only on the plain console line.
 */
#include "pkg/logger/format.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "pkg/logger/unicode.h"
#include "platform/text/text.h"

namespace logger::detail {

namespace {

// Read only by the replacing path. FormatFileLine spells out the same brackets and spaces by hand,
// so a layout change has to be made in both.
constexpr std::string_view fileLayout = "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";
// A minimum, counted in code points: longer messages are neither cut nor wrapped.
constexpr std::size_t messageColumns = 44;

// ANSI foreground codes: red, yellow and white, with cyan for info and for values outside the
// enum.
int levelColour(Level level) {
  switch (level) {
    case Level::panic:
    case Level::fatal:
    case Level::error:
      return 31;
    case Level::warn:
      return 33;
    case Level::debug:
    case Level::trace:
      return 37;
    default:
      return 36;
  }
}

// to_chars writes no terminator, so the returned pointer marks the end. A 64-bit long needs at
// most 20 characters, sign included.
void appendDecimal(std::string& out, long value) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// Writes exactly width digits, highest first, keeping leading zeros: 0xa0 at width 4 gives 00a0.
void appendHex(std::string& out, std::uint32_t value, int width) {
  static constexpr char digits[] = "0123456789abcdef";
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out.push_back(digits[(value >> shift) & 0xF]);
}

// Inserted text is searched by later calls too, so the order of calls matters. A missing
// placeholder leaves the text unchanged.
void replaceFirst(std::string& text, std::string_view placeholder, std::string_view with) {
  auto pos = text.find(placeholder);
  if (pos != std::string::npos) text.replace(pos, placeholder.size(), with);
}

// Characters beyond ASCII that are escaped: controls and format characters
// (categories Cc, Cf), spaces other than the ASCII one (Zs, Zl, Zp), private
// use (Co) and noncharacters. Unassigned code points count as printable: a
// full Unicode table is not worth carrying for a log console.
struct Range {
  char32_t first, last;
};
// Must stay sorted and free of overlaps, both ends inclusive, because the lookup is a binary
// search.
constexpr Range nonPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0x10FFFF},
};

bool isPrintableBeyondAscii(char32_t r) {
  // The mask drops the plane and the lowest bit, so 0x1FFFE and 0x1FFFF both become 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // the two noncharacters at the end of every plane
  // Finds the first range starting after r, which leaves the one before it as the only candidate.
  // For 0xA9 that is 0x80 to 0xA0, which ends too early, so the character is printable.
  auto it = std::upper_bound(std::begin(nonPrintable), std::end(nonPrintable), r,
                             [](char32_t value, const Range& range) { return value < range.first; });
  return it == std::begin(nonPrintable) || r > std::prev(it)->last;
}

// Spaces, '=', ':', quotes and bytes beyond ASCII all fail here and force quoting.
bool isBare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

void appendQuoted(std::string& out, std::string_view value) {
  out.push_back('"');
  for (std::size_t i = 0; i < value.size();) {
    text::Rune r = text::DecodeRune(value, i);
    // Just one byte is written, so this relies on DecodeRune reporting a width of 1 for invalid
    // input.
    if (!r.valid) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(value[i]), 2);
    } else if (r.value == '"' || r.value == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.value));
    } else if (r.value >= 0x20 && r.value < 0x7F) {
      out.push_back(static_cast<char>(r.value));
    } else if (r.value >= 0x80 && isPrintableBeyondAscii(r.value)) {
      out.append(value.substr(i, r.width));
    } else {
      switch (r.value) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r.value < 0x80) {
            out.append("\\x");
            appendHex(out, r.value, 2);
          } else if (r.value < 0x10000) {
            out.append("\\u");
            appendHex(out, r.value, 4);
          } else {
            out.append("\\U");
            appendHex(out, r.value, 8);
          }
      }
    }
    i += r.width;
  }
  out.push_back('"');
}

// Counts code points, not terminal cells, so double-width characters take more room than counted.
std::size_t countRunes(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += text::DecodeRune(s, i).width) ++n;
  return n;
}

void appendUpper(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
}

void formatFileLineByReplacing(std::string& out, const Entry& entry) {
  std::string stamp;
  AppendTime(stamp, entry.time);
  out.assign(fileLayout);
  replaceFirst(out, "%time%", stamp);
  replaceFirst(out, "%message%", entry.message);
  std::string levelName;
  appendUpper(levelName, LevelText(entry.level));
  replaceFirst(out, "%levelname%", levelName);
  if (entry.file != nullptr) {
    std::string number;
    appendDecimal(number, static_cast<long>(entry.line));
    // The number goes in before the file name; otherwise a file name holding "%lineno%" would
    // receive it instead of the layout.
    replaceFirst(out, "%lineno%", number);
    replaceFirst(out, "%filename%", entry.file);
  } else {
    replaceFirst(out, "[%filename%:%lineno%]", "");
  }
  // Takes the first occurrence, which sits in the file name if that holds one; the layout's own
  // then stays in the line.
  replaceFirst(out, "%extends%", "");
}

}  // namespace

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::panic: return "panic";
    case Level::fatal: return "fatal";
    case Level::error: return "error";
    case Level::warn: return "warning";
    case Level::info: return "info";
    case Level::debug: return "debug";
    case Level::trace: return "trace";
  }
  // Reached by values cast from outside the enum.
  return "unknown";
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto sinceEpoch = duration_cast<nanoseconds>(time.time_since_epoch());
  // Floor, not truncation, keeps the fraction positive before 1970: -0.5 s becomes second -1 plus
  // 500000000 ns.
  auto secs = floor<seconds>(sinceEpoch);
  long nanos = static_cast<long>((sinceEpoch - secs).count());
  time_t t = static_cast<time_t>(secs.count());
  struct tm local {};
  localtime_r(&t, &local);

  // Every line carries a stamp: fill a fixed buffer digit by digit and
  // append it once.
  char buf[48];
  // At most 47 bytes are used: 16 for the year, 15 up to the seconds, 10 for the fraction and 6
  // for the offset.
  char* p = buf;
  // Correct for 0 to 99 only.
  auto two = [&p](long v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  long year = local.tm_year + 1900L;
  if (year >= 0 && year <= 9999) {
    two(year / 100);
    two(year % 100);
  } else {
    p = std::to_chars(p, buf + 16, year).ptr;
  }
  *p++ = '-';
  two(local.tm_mon + 1);
  *p++ = '-';
  two(local.tm_mday);
  *p++ = 'T';
  two(local.tm_hour);
  *p++ = ':';
  two(local.tm_min);
  *p++ = ':';
  two(local.tm_sec);
  // The zero check also guards the loop below, which would never end on 0. 120000000 shrinks to 12
  // with 2 digits.
  if (nanos != 0) {
    int digits = 9;
    while (nanos % 10 == 0) {
      nanos /= 10;
      --digits;
    }
    *p++ = '.';
    // Filled from the right so leading zeros survive: 5 ms is 5 with 3 digits, giving 005.
    for (int i = digits - 1; i >= 0; --i, nanos /= 10) p[i] = static_cast<char>('0' + nanos % 10);
    p += digits;
  }
  long offsetMinutes = local.tm_gmtoff / 60;
  if (offsetMinutes == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offsetMinutes < 0 ? '-' : '+';
    // The sign is already written, and two() can't take negatives: -210 becomes 3 and 30.
    offsetMinutes = std::labs(offsetMinutes);
    two(offsetMinutes / 60);
    *p++ = ':';
    two(offsetMinutes % 60);
  }
  out.append(buf, p);
}

void AppendValue(std::string& out, std::string_view value) {
  // True for an empty value as well, which therefore appends nothing, not even quotes.
  if (std::all_of(value.begin(), value.end(), isBare)) {
    out.append(value);
  } else {
    appendQuoted(out, value);
  }
}

void FormatFileLine(std::string& out, const Entry& entry) {
  // The layout's placeholders are replaced one after another, first
  // occurrence only, in the text built so far. Time, level and line number
  // hold no '%' and every layout placeholder but %extends% precedes the
  // message, so building the line directly gives the same bytes, unless the
  // file name itself holds "%extends%": then the slow way is the exact one.
  if (entry.file != nullptr && std::string_view(entry.file).find("%extends%") != std::string_view::npos) {
    formatFileLineByReplacing(out, entry);
    return;
  }
  out.clear();
  out.push_back('[');
  appendUpper(out, LevelText(entry.level));
  out.append("] ");
  AppendTime(out, entry.time);
  out.append("  ");
  if (entry.file != nullptr) {
    out.push_back('[');
    out.append(entry.file);
    out.push_back(':');
    appendDecimal(out, static_cast<long>(entry.line));
    out.push_back(']');
  }
  // The two spaces are those on either side of the removed %extends%.
  out.append(":  ");
  out.append(entry.message);
  out.push_back('\n');
}

void FormatConsolePlain(std::string& out, const Entry& entry) {
  out.assign("level=");
  AppendValue(out, LevelText(entry.level));
  // An empty message drops the whole key instead of leaving a bare "msg=".
  if (!entry.message.empty()) {
    out.append(" msg=");
    AppendValue(out, entry.message);
  }
  out.push_back('\n');
}

void FormatConsoleColoured(std::string& out, const Entry& entry) {
  int colour = levelColour(entry.level);
  out.assign("\x1b[");
  appendDecimal(out, colour);
  out.push_back('m');
  // Cuts to four letters so messages line up: WARNING gives WARN, ERROR gives ERRO.
  appendUpper(out, LevelText(entry.level).substr(0, 4));
  out.append("\x1b[0m ");
  std::string_view message = entry.message;
  // Strips one newline at most, so "a\n\n" still breaks the line.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  out.append(message);
  for (std::size_t n = countRunes(message); n < messageColumns; ++n) out.push_back(' ');
  out.append(" \n");
}

}  // namespace logger::detail
