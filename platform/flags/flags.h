#pragma once

// The command-line option parser: one ordered option table per application,
// declared by the modules that own the options, parsed once.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/duration/duration.h"

namespace flags {

class Application;

// Builder for one option; the value pointers stay valid for the life of the
// Application.
class FlagClause {
 public:
  FlagClause& Short(char name);
  FlagClause& Default(std::string text);
  FlagClause& Hidden();

  std::string* String();
  bool* Bool();
  duration::Duration* Duration();
  std::int64_t* Int64();

 private:
  friend class Application;
  explicit FlagClause(struct Option* option) : option_(option) {}
  struct Option* option_;
};

class Application {
 public:
  // The built-in help option and its hidden companions come first in the table.
  explicit Application(std::string name);
  ~Application();

  // Appends an option to the table.
  FlagClause& Flag(std::string name, std::string help);
  // The built-in "help" option, e.g. to give it a short name.
  FlagClause& HelpFlag();

  // Parses args (without the program name). Returns only when parsing
  // succeeded; errors, --help and the generator options end the process.
  void Parse(const std::vector<std::string>& args);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide application, named after the last path element of the
// invocation name (set with SetApplicationName before parsing).
Application& CommandLine();
void SetApplicationName(std::string name);

}  // namespace flags
