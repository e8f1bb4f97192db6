#pragma once

// The bits of Unicode the logger needs: one UTF-8 decoder for the line
// formats, and the lower-casing of configuration words. Internal to
// pkg/logger.

#include <cstddef>
#include <string>
#include <string_view>

namespace logger::detail {

// One UTF-8 sequence. Overlong forms, surrogates, code points beyond U+10FFFF
// and truncated sequences are invalid, and then only their first byte is
// consumed, so each bad byte is dealt with on its own.
struct Rune {
  char32_t value;
  std::size_t width;
  bool valid;
};
Rune DecodeRune(std::string_view s, std::size_t i);

// The simple (one to one) lowercase mapping of the Unicode data: U+0130 gives
// "i", final sigma is no special case.
char32_t SimpleLower(char32_t r);

// Every character lower-cased with SimpleLower, the way the configuration's
// words have always been compared; an invalid byte becomes U+FFFD, as in a
// rebuilt Go string. Locale plays no part.
std::string ToLower(std::string_view s);

}  // namespace logger::detail
