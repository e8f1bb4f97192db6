#pragma once

// Small text and output helpers that several libraries share: one copy each.

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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
