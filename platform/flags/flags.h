#pragma once

// The command-line option parser: one ordered option table per application,
// declared by the modules that own the options, parsed once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/duration/duration.h"

namespace flags {

class Application;
struct Option;

// Builder for one option; the value pointers stay valid for the life of the
// Application. An option reads its value as text unless one of the other
// kinds is chosen.
class FlagClause {
 public:
  FlagClause& Short(char name);
  // The text the option's reader turns into its value when the option is
  // not on the command line.
  FlagClause& Default(std::string text);
  // Left out of the usage and the man page; still accepted.
  FlagClause& Hidden();

  std::string* String();
  bool* Bool();
  duration::Duration* Duration();
  // Read as a decimal floating-point number, truncated toward zero.
  std::int64_t* Int64();

 private:
  friend class Application;
  explicit FlagClause(Option* option) : option_(option) {}
  Option* option_;
};

// What the usage layout needs from the process: the COLUMNS variable and the
// terminal widths of the two output streams.
struct Environment {
  std::optional<std::string> columns;  // COLUMNS, when set
  int stderrColumns = 0;               // 0: standard error is no terminal
  int stdoutColumns = 0;               // 0: standard output is no terminal

  static Environment FromProcess();
};

// What a command line leads to, without touching the process: either go on
// with the parsed values (no exit status, nothing to print), or print the
// texts and end with the exit status.
struct ParseOutcome {
  std::optional<int> exitStatus;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

class Application {
 public:
  // The built-in help option and its hidden companions come first in the table.
  explicit Application(std::string name);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const std::string& Name() const;
  void SetName(std::string name);

  // Appends an option to the table.
  FlagClause& Flag(std::string name, std::string help);
  // The built-in "help" option, e.g. to give it a short name.
  FlagClause& HelpFlag();

  // Tokenises and matches args (without the program name), stores defaults
  // and values, and decides what happens: a generator's output, the usage,
  // an error line, or going on. Can be called again; every value is set
  // afresh.
  ParseOutcome Evaluate(const std::vector<std::string>& args, const Environment& environment);

  // Evaluate with the process's environment. Returns only when parsing
  // succeeded; errors, --help and the generator options print their text
  // and end the process.
  void Parse(const std::vector<std::string>& args);

  // The usage text laid out for an output of the given width.
  std::string Usage(int width) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide application. Until SetApplicationName is called it is
// named after the invocation name the C library recorded.
Application& CommandLine();
// Names the process-wide application after the last path element of the
// invocation name (argv[0]); a name without one leaves the name unchanged.
void SetApplicationName(std::string_view invocationName);

// The process arguments without the invocation name, kept for the parse.
void SetArguments(std::vector<std::string> args);
const std::vector<std::string>& Arguments();

}  // namespace flags
