#pragma once

// The lower-casing of configuration words, the bit of Unicode the logger
// needs beyond decoding (platform/text). Internal to pkg/logger.

#include <cstddef>
#include <string>
#include <string_view>

namespace logger::detail {

// The simple (one to one) lowercase mapping of the Unicode data: U+0130 gives
// "i", final sigma is no special case.
char32_t SimpleLower(char32_t r);

// Every character lower-cased with SimpleLower, the way the configuration's
// words have always been compared; an invalid byte becomes U+FFFD, as in a
// rebuilt Go string. Locale plays no part.
std::string ToLower(std::string_view s);

}  // namespace logger::detail
