#pragma once

#include <cstdint>
#include <string_view>

#include "platform/errors/error.h"

namespace logger {

// Reads a byte size such as "10MB", "1.5k", "10 MiB" or "1,000KB": a decimal
// number (commas ignored, no sign), optional white space and a unit word in
// any case (b, k/kb, ki/kib, ... up to e/eb, ei/eib; none means bytes).
// Fractions of a byte are cut off.
errors::Result<std::uint64_t> ParseByteSize(std::string_view text);

}  // namespace logger
