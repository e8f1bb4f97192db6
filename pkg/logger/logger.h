#pragma once

#include <fmt/format.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/logger/writer.h"
#include "platform/errors/error.h"

// The process logger. Three kinds of calls:
//   logger::Infof("Loaded config file from: {}", path);    // formatted, fmt "{}" placeholders
//   logger::Error("Failed to unpack config: ", err);       // plain: operand texts joined
//   logger::Printf("{} requests", n);                      // formatted, always at info
// Every call records the source position of the statement that makes it.
// errors::Error formats with "{}"; a duration is passed as duration::Format(d).
//
// The rest of the package, each in its own header:
//   output.h      logger::LogOutput: the text to standard output, then logged
//   bytesize.h    logger::ParseByteSize: "10MB" and the like, for max_size
//   filerotator.h logger::NewFileRotator(path, maxSize, maxAge): the log file
//                 writer handed to Init
namespace logger {

enum class Level : int {
  panic = 0,
  fatal = 1,
  error = 2,
  warn = 3,
  info = 4,
  debug = 5,
  trace = 6,
};

namespace detail {

// Read on every logging call before anything else, hence atomic and outside
// the mutex.
inline std::atomic<int> currentLevel{static_cast<int>(Level::info)};

// The format text of a formatted call together with the position of the call.
// The consteval constructor keeps fmt's compile-time check of the format.
template <typename... Args>
struct FormatAt {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& text, std::source_location where = std::source_location::current())
      : format(text), where(where) {}

  fmt::format_string<Args...> format;
  std::source_location where;
};

template <typename T>
inline constexpr bool isText = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
void appendOperand(std::string& out, const T& value) {
  if constexpr (isText<T>) {
    out.append(std::string_view(value));
  } else if constexpr (std::is_same_v<T, errors::Error>) {
    out.append(value.message());
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

// The first operand of a plain call. It carries the call position; being a
// plain function parameter (rather than a class template argument deduced
// from the call) keeps `logger::Info(text);` an expression and not a
// declaration of a variable named text.
struct FirstOperand {
  template <typename T>
  FirstOperand(const T& value, std::source_location where = std::source_location::current())
      : value(&value), append(&appendErased<T>), text(isText<T>), where(where) {}

  template <typename T>
  static void appendErased(std::string& out, const void* value) {
    appendOperand(out, *static_cast<const T*>(value));
  }

  const void* value;
  void (*append)(std::string&, const void*);
  bool text;
  std::source_location where;
};

// Both take the entry's time themselves; the level has been checked.
void Logf(Level level, const std::source_location& where, fmt::string_view format, fmt::format_args args);
void Log(Level level, const std::source_location& where, std::string_view message);

template <typename T>
void appendJoined(std::string& out, bool& previousIsText, const T& value) {
  if (!previousIsText && !isText<T>) out.push_back(' ');
  appendOperand(out, value);
  previousIsText = isText<T>;
}

}  // namespace detail

// Whether a line at this level would be written: one atomic load.
inline bool Enabled(Level level) {
  return static_cast<int>(level) <= detail::currentLevel.load(std::memory_order_relaxed);
}

namespace detail {

template <typename... Args>
void logFormatted(Level level, const FormatAt<Args...>& format, Args&... args) {
  if (!Enabled(level)) return;
  Logf(level, format.where, format.format, fmt::make_format_args(args...));
}

template <typename... Rest>
void logPlain(Level level, const FirstOperand& first, const Rest&... rest) {
  if (!Enabled(level)) return;
  std::string message;
  first.append(message, first.value);
  [[maybe_unused]] bool previousIsText = first.text;
  (appendJoined(message, previousIsText, rest), ...);
  Log(level, first.where, message);
}

}  // namespace detail

template <typename... Args>
void Errorf(detail::FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  detail::logFormatted<Args...>(Level::error, format, args...);
}
template <typename... Args>
void Warnf(detail::FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  detail::logFormatted<Args...>(Level::warn, format, args...);
}
template <typename... Args>
void Infof(detail::FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  detail::logFormatted<Args...>(Level::info, format, args...);
}
template <typename... Args>
void Debugf(detail::FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  detail::logFormatted<Args...>(Level::debug, format, args...);
}
// Print-formatted: always at info.
template <typename... Args>
void Printf(detail::FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  detail::logFormatted<Args...>(Level::info, format, args...);
}

// Plain calls: the operands' texts joined with no separator, except a single
// space between two adjacent operands of which neither is a text. An error
// operand gives its message; other values print as fmt's "{}" does.
template <typename... Rest>
void Error(detail::FirstOperand first, const Rest&... rest) {
  detail::logPlain(Level::error, first, rest...);
}
template <typename... Rest>
void Warn(detail::FirstOperand first, const Rest&... rest) {
  detail::logPlain(Level::warn, first, rest...);
}
template <typename... Rest>
void Info(detail::FirstOperand first, const Rest&... rest) {
  detail::logPlain(Level::info, first, rest...);
}
template <typename... Rest>
void Debug(detail::FirstOperand first, const Rest&... rest) {
  detail::logPlain(Level::debug, first, rest...);
}

// First stage: standard error, console format, level info, no caller positions.
void InitDefaultLog();

// With a writer: caller positions on, file format, the writer as output.
// Without: output and format stay. Then the level from its word (info, warn,
// debug, in any case); any other word gives warn and two warnings.
void Init(std::shared_ptr<Writer> writerOrNull, std::string_view levelText);

// The level lines are currently filtered at.
Level CurrentLevel();

// Test hook: back to a fresh first stage writing to `console` (standard error
// when null). `coloured` fixes the console variant instead of asking whether
// standard error is a terminal.
void ResetForTest(std::shared_ptr<Writer> console = nullptr, std::optional<bool> coloured = std::nullopt);

}  // namespace logger
