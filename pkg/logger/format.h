#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/logger/logger.h"

// The line formats of the process logger. Internal to pkg/logger; separate so
// the exact bytes of each format can be tested without a logger around them.
namespace logger::detail {

struct Entry {
  Level level = Level::info;
  std::string_view message;
  std::chrono::system_clock::time_point time;
  // Null when caller reporting is off.
  const char* file = nullptr;
  std::uint_least32_t line = 0;
};

// "warning" for warn, "unknown" outside the level table.
std::string_view LevelText(Level level);

// RFC 3339 in the local time zone, up to nine fraction digits with trailing
// zeros dropped, "Z" for a zero offset.
void AppendTime(std::string& out, std::chrono::system_clock::time_point time);

// A key=value value: bare when made only of safe characters, quoted otherwise.
void AppendValue(std::string& out, std::string_view value);

// Each replaces the contents of out with one finished line.
void FormatFileLine(std::string& out, const Entry& entry);
void FormatConsolePlain(std::string& out, const Entry& entry);
void FormatConsoleColoured(std::string& out, const Entry& entry);

}  // namespace logger::detail
