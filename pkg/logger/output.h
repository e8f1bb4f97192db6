#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace logger {

namespace detail {
void PrintAndLog(std::string_view text);
}

// Prints the formatted text to standard output as it stands (no newline
// added, failures ignored), then logs the same text at info. The logged
// line's caller position is inside pkg/logger, not the caller's.
template <typename... Args>
void LogOutput(fmt::format_string<Args...> format, Args&&... args) {
  detail::PrintAndLog(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace logger
