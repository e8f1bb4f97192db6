#pragma once

// Small text and output helpers that several libraries share: one copy each.

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ASCII case-insensitive equality, for header names and tokens. Beast's
// iequals in Boost 1.74 reads one byte past the end of its arguments when
// the last characters differ only in case (found by the fuzzer), so it is
// not used.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One UTF-8 sequence starting at s[i]. Overlong forms, surrogates, code
// points beyond U+10FFFF and truncated sequences are invalid; an invalid
// sequence consumes only its first byte (width 1, value U+FFFD), so that a
// caller walking the text sees each bad byte on its own.
struct Rune {
  char32_t value;
  std::size_t width;
  bool valid;
};
Rune DecodeRune(std::string_view s, std::size_t i);

bool IsValidUtf8(std::string_view s);

// s with each byte that DecodeRune finds invalid replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// The longest start of s of at most maxBytes bytes that does not end inside
// a valid UTF-8 sequence: s itself when it is short enough.
std::string_view CutAtRune(std::string_view s, std::size_t maxBytes);

// The shortest path equal to path by lexical processing alone: no empty or
// "." elements, ".." resolved where it can be (at the root it stays at the
// root), no trailing slash; "." for an empty result.
std::string CleanPath(std::string_view path);

// Writes all of bytes to fd, retrying after signals and short writes. A
// failure is dropped: the callers write to standard output or error, where
// there is nowhere left to report it.
void WriteAll(int fd, std::string_view bytes);

// WriteAll to standard output: the service's lines for operators reading it.
void PrintStdout(std::string_view line);

}  // namespace text
