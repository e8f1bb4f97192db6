#pragma once

#include <string_view>

#include "platform/text/text.h"

namespace http::detail {

// Field names and tokens compare ASCII case-insensitively.
inline bool EqualFold(std::string_view a, std::string_view b) { return text::EqualFold(a, b); }

}  // namespace http::detail
