#include "pkg/logger/logger.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "pkg/logger/format.h"
#include "pkg/logger/unicode.h"

namespace logger {

namespace {

enum class LineFormat { console, file };

void writeAll(int fd, std::string_view bytes, int& errnum) {
  errnum = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      errnum = errno;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

class StderrWriter final : public Writer {
 public:
  errors::Result<std::size_t> Write(std::string_view line) override {
    int errnum;
    writeAll(STDERR_FILENO, line, errnum);
    if (errnum != 0) return {0, errors::PathError("write", "/dev/stderr", errnum)};
    return {line.size(), {}};
  }
};

struct State {
  std::mutex mu;
  std::shared_ptr<Writer> output = std::make_shared<StderrWriter>();
  LineFormat format = LineFormat::console;
  // The console variant is chosen at its first line and then kept.
  std::optional<bool> coloured;
  bool reportCaller = false;
  // Reused for every line, so a line costs no allocation once warmed up.
  std::string line;
};

// Never destroyed: threads may still log while static objects are torn down.
State& state() {
  static State* s = new State;
  return *s;
}

void setLevel(Level level) { detail::currentLevel.store(static_cast<int>(level), std::memory_order_relaxed); }

void writeEntry(const detail::Entry& entry, const std::source_location& where) {
  State& s = state();
  std::lock_guard lock(s.mu);
  detail::Entry e = entry;
  if (s.reportCaller) {
    e.file = where.file_name();
    e.line = where.line();
  }
  if (s.format == LineFormat::file) {
    detail::FormatFileLine(s.line, e);
  } else {
    if (!s.coloured) s.coloured = isatty(STDERR_FILENO) == 1;
    if (*s.coloured) {
      detail::FormatConsoleColoured(s.line, e);
    } else {
      detail::FormatConsolePlain(s.line, e);
    }
  }
  auto [written, err] = s.output->Write(s.line);
  if (err) {
    // The line is lost, or (a failed rotation) written where it should not
    // be; standard error is the only place left to say so.
    std::string report = fmt::format("Failed to write to log, {}\n", err);
    int ignored;
    writeAll(STDERR_FILENO, report, ignored);
  }
}

}  // namespace

namespace detail {

void Logf(Level level, const std::source_location& where, fmt::string_view format, fmt::format_args args) {
  Entry entry;
  entry.level = level;
  entry.time = std::chrono::system_clock::now();
  fmt::memory_buffer message;  // most messages fit without a heap allocation
  try {
    fmt::vformat_to(std::back_inserter(message), format, args);
    entry.message = std::string_view(message.data(), message.size());
  } catch (...) {
    // A formatter that throws must not take the caller down with it; the
    // bare format still says where the line came from.
    entry.message = std::string_view(format.data(), format.size());
  }
  writeEntry(entry, where);
}

void Log(Level level, const std::source_location& where, std::string_view message) {
  Entry entry;
  entry.level = level;
  entry.time = std::chrono::system_clock::now();
  entry.message = message;
  writeEntry(entry, where);
}

}  // namespace detail

void InitDefaultLog() {
  Init(nullptr, "info");
  State& s = state();
  std::lock_guard lock(s.mu);
  s.format = LineFormat::console;
  s.coloured.reset();
}

void Init(std::shared_ptr<Writer> writerOrNull, std::string_view levelText) {
  if (writerOrNull) {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.reportCaller = true;
    s.format = LineFormat::file;
    s.output = std::move(writerOrNull);
  }
  std::string word = detail::ToLower(levelText);
  if (word == "info") {
    setLevel(Level::info);
  } else if (word == "warn") {
    setLevel(Level::warn);
  } else if (word == "debug") {
    setLevel(Level::debug);
  } else {
    setLevel(Level::warn);
    Warnf("unknown log level: {}, use default level: warn", word);
    Warnf("support level is [debug,info,warn]");
  }
}

Level CurrentLevel() { return static_cast<Level>(detail::currentLevel.load(std::memory_order_relaxed)); }

void ResetForTest(std::shared_ptr<Writer> console, std::optional<bool> coloured) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.output = console ? std::move(console) : std::make_shared<StderrWriter>();
  s.format = LineFormat::console;
  s.coloured = coloured;
  s.reportCaller = false;
  setLevel(Level::info);
}

}  // namespace logger
