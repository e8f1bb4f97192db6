#pragma once

// Pieces of the option parser that are pure functions of their input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"

namespace flags::detail {

// Breaks text (words separated by white space) into lines of at most width
// characters: first the total squared overflow of lines that cannot fit is
// made as small as it can be, then the sum over every line but the last of
// its squared free columns plus 64 when its last word does not end in
// ".", ",", ":" or ";". No text gives no lines.
std::vector<std::string> Wrap(std::string_view text, std::int64_t width);

// The integer reader: a decimal floating-point number, exponent allowed,
// truncated toward zero.
errors::Result<std::int64_t> ReadInt64(std::string_view text);

// The output width: COLUMNS when it holds a 64-bit integer (clamped to the
// range of int), else the terminal's width when there is one
// (terminalColumns > 0), else 80.
int OutputWidth(const std::optional<std::string>& columns, int terminalColumns);

// "cellwarden" for "/usr/bin/cellwarden"; empty when there is no element.
std::string LastPathElement(std::string_view path);

}  // namespace flags::detail
