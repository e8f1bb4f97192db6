/*
 * Turns a command line into option values, or into the text and exit status of help, a man page,
 * shell completion or an error. Words pass through a tokenizer that expands "@" files and splits
 * options from their values; matching then pairs them up and keeps the first occurrence of each
 * option, and Evaluate applies defaults and values and picks one outcome by a fixed precedence.
 * Values live inside heap-allocated options whose addresses the clause methods hand out, so
 * options are declared first and callers read through those pointers after parsing. Evaluate
 * returns its outcome as data; Parse is what prints it and exits.
 */
#include "platform/flags/flags.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/errors/error.h"
#include "platform/flags/detail.h"
#include "platform/text/text.h"

namespace flags {

enum class Kind { kText, kBool, kDuration, kInt64 };

// One declared option together with its current value. There is a field per kind, and read()
// writes only the one that belongs to kind. Callers hold pointers into these fields, so an Option
// must stay at its address for as long as the Application lives.
struct Option {
  std::string name;
  std::string help;
  char shortName = 0;
  // Unset and empty differ: without a default the value stays as clear() leaves it, while an empty
  // default still goes through the reader, which for an integer fails with "not a decimal number".
  std::optional<std::string> defaultText;
  bool hidden = false;
  Kind kind = Kind::kText;

  std::string text;
  bool boolean = false;
  duration::Duration interval{};
  std::int64_t integer = 0;

  bool takesValue() const { return kind != Kind::kBool; }

  // Evaluate calls this on every option first, so a second evaluation starts without values left
  // over from the one before, and the pointers handed out stay good.
  void clear() {
    text.clear();
    boolean = false;
    interval = {};
    integer = 0;
  }

  // Reads value with the kind's reader. Booleans only ever see the "true"
  // and "false" that matching hands them.
  errors::Error read(const std::string& value) {
    // When a reader fails, the field is left untouched, so after Evaluate's clear() it still holds
    // the zero value.
    switch (kind) {
      case Kind::kText:
        text = value;
        return {};
      case Kind::kBool:
        boolean = value == "true";
        return {};
      case Kind::kDuration: {
        auto [d, err] = duration::Parse(value);
        if (!err) interval = d;
        return err;
      }
      case Kind::kInt64: {
        auto [n, err] = detail::ReadInt64(value);
        if (!err) integer = n;
        return err;
      }
    }
    return {};
  }
};

FlagClause& FlagClause::Short(char name) {
  option_->shortName = name;
  return *this;
}

FlagClause& FlagClause::Default(std::string text) {
  option_->defaultText = std::move(text);
  return *this;
}

FlagClause& FlagClause::Hidden() {
  option_->hidden = true;
  return *this;
}

// Choosing the type also fixes how the option is parsed, so it has to happen before Evaluate; if
// several of these methods are called on one clause, the last one decides the kind.
std::string* FlagClause::String() {
  option_->kind = Kind::kText;
  return &option_->text;
}

// This kind takes no value, which changes the matching: "--name" stands alone and "--no-name"
// becomes valid as well.
bool* FlagClause::Bool() {
  option_->kind = Kind::kBool;
  return &option_->boolean;
}

duration::Duration* FlagClause::Duration() {
  option_->kind = Kind::kDuration;
  return &option_->interval;
}

std::int64_t* FlagClause::Int64() {
  option_->kind = Kind::kInt64;
  return &option_->integer;
}

namespace {

using OptionTable = std::vector<std::unique_ptr<Option>>;

// Bounds on "@" files, so that a file that includes itself, a device that
// never ends or a huge file ends in an error instead of exhausting memory.
constexpr int kMaxNesting = 16;
// Counted over a whole parse. The nesting bound alone would not do: a file that names itself twice
// doubles the number of opens at every level.
constexpr int kMaxArgumentFiles = 256;
constexpr std::size_t kMaxLineBytes = 64 * 1024;
// Also a total over all files of one parse; comment lines and line ends count towards it.
constexpr std::size_t kMaxArgumentFileBytes = 16 * 1024 * 1024;

// substr cuts the length to what is there, so an s shorter than prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Option* findLong(const OptionTable& options, std::string_view name) {
  for (const auto& option : options) {
    if (option->name == name) return option.get();
  }
  return nullptr;
}

// Short names are single bytes, so a multi-byte UTF-8 character is never found. Zero means "no
// short name"; without that check a NUL byte from an "@" file would match the first option that
// has none.
Option* findShort(const OptionTable& options, std::string_view name) {
  if (name.size() != 1) return nullptr;
  for (const auto& option : options) {
    if (option->shortName != 0 && option->shortName == name[0]) return option.get();
  }
  return nullptr;
}

// Closes the descriptor on every way out of readArgumentsFile, the early error returns included.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() { ::close(fd); }
};

// What is left for the "@" files of one parse. The Tokenizer owns it and each file read draws on
// it, so many small files are bounded as well as one big one.
struct ArgumentFileBudget {
  int files = kMaxArgumentFiles;
  std::size_t bytes = kMaxArgumentFileBytes;
};

// The lines of an "@" file, comment lines left out; the error carries the
// whole message for the user.
errors::Result<std::vector<std::string>> readArgumentsFile(const std::string& name, ArgumentFileBudget& budget) {
  auto readFailure = [&name](std::string_view reason) -> errors::Result<std::vector<std::string>> {
    return {{}, errors::Errorf("failed to read arguments from {:?}: {}", name, reason)};
  };
  // Checked before the open: 256 files are read and the 257th is refused. A file that then fails
  // to open has still been counted.
  if (budget.files == 0) return readFailure(fmt::format("more than {} argument files", kMaxArgumentFiles));
  budget.files--;

  // Non-blocking only for the open, so that a FIFO nobody writes to cannot
  // hold it up; the reads wait for a writer that is there.
  int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return {{}, errors::Errorf("failed to open arguments file {:?}: {}", name, errors::SystemText(errno))};
  }
  FileDescriptor closer{fd};
  int flags = ::fcntl(fd, F_GETFL);
  // Without clearing the flag, a read from a FIFO whose writer has not written yet would fail with
  // EAGAIN instead of waiting.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return readFailure(errors::SystemText(errno));

  std::vector<std::string> lines;
  std::string line;
  // Only a "#" in the very first column makes a comment; " #x" is kept as a word, and so is an
  // empty line. The clear() after the move is needed because a moved-from string has no specified
  // content.
  auto finishLine = [&lines, &line] {
    if (!line.empty() && line[0] == '#') {
      line.clear();
      return;
    }
    lines.push_back(std::move(line));
    line.clear();
  };
  char buffer[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return readFailure(errors::SystemText(errno));
    }
    if (n == 0) break;
    // Compared before the subtraction because bytes is unsigned and would wrap round to a huge
    // budget.
    if (static_cast<std::size_t>(n) > budget.bytes) {
      return readFailure(fmt::format("more than {} bytes of arguments from files", kMaxArgumentFileBytes));
    }
    budget.bytes -= static_cast<std::size_t>(n);
    for (ssize_t i = 0; i < n; i++) {
      if (buffer[i] == '\n') {
        // Drops the "\r" of a "\r\n" line end. It runs before finishLine, so a line holding
        // nothing else becomes an empty word.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        finishLine();
        continue;
      }
      // Tested before the append: a line of exactly 65536 bytes passes and the next byte is the
      // error. A "\r" before the newline counts, since it is only removed later.
      if (line.size() == kMaxLineBytes) return readFailure(fmt::format("line longer than {} bytes", kMaxLineBytes));
      line.push_back(buffer[i]);
    }
  }
  // A last line without a newline still counts, but nothing after the final newline makes no word:
  // "a\n" gives one word, "a\n\n" gives "a" and an empty one.
  if (!line.empty()) finishLine();
  return {std::move(lines), {}};
}

enum class TokenType { kEnd, kLong, kShort, kArg, kError };

struct Token {
  TokenType type = TokenType::kEnd;
  std::string value;  // name for options, the word for arguments, the message for errors
  std::size_t argIndex = 0;
};

// A word still to be tokenised: text[start..]. The rest of a group of short
// options reuses its word's text, the spent byte before it turned into the
// "-" in front, so that a long group costs no copies.
struct Word {
  std::string text;
  std::size_t start = 0;
  std::size_t argIndex = 0;  // the command-line word it comes from
  int depth = 0;             // how many "@" files deep it was found
};

// Hands out tokens on demand from two stacks whose tops come next. Working lazily matters: an "@"
// file is opened only when its word is reached, so nothing after the first syntax error is read.
// The option table is needed while splitting, because whether "-ab" is two options or one with the
// value "b" depends on a taking a value.
class Tokenizer {
 public:
  Tokenizer(const std::vector<std::string>& args, const OptionTable& options) : options_(options) {
    words_.reserve(args.size());
    // Pushed from last to first so that the first argument lies on top.
    for (std::size_t i = args.size(); i > 0; i--) words_.push_back(Word{args[i - 1], 0, i - 1, 0});
  }

  Token Next() {
    for (;;) {
      // A value split off its option goes out as it is, without another look at its first
      // characters. So "--name=@x" and "--name=-5" give the literal values "@x" and "-5".
      if (!pending_.empty()) {
        Token token = std::move(pending_.back());
        pending_.pop_back();
        return token;
      }
      if (words_.empty()) return {};
      Word word = std::move(words_.back());
      words_.pop_back();
      // Copied now because word may be moved back onto the stack before the token is built.
      const std::size_t index = word.argIndex;
      std::string_view s = std::string_view(word.text).substr(word.start);

      // After "--" words are plain arguments: no options and no "@" files. The switch stays on for
      // the rest of the parse, even when the "--" came out of a file.
      if (argsOnly_) return {TokenType::kArg, std::string(s), index};
      if (s == "--") {
        argsOnly_ = true;
        continue;
      }
      if (startsWith(s, "--")) {
        std::string_view body = s.substr(2);
        // The first "=" splits, so "--a=b=c" gives the name "a" and the value "b=c", and "--a="
        // gives an empty value. A boolean does not fetch the value, so "--help=x" leaves "x"
        // behind to be reported as unexpected.
        std::size_t equals = body.find('=');
        if (equals != std::string_view::npos) {
          pending_.push_back({TokenType::kArg, std::string(body.substr(equals + 1)), index});
        }
        return {TokenType::kLong, std::string(body.substr(0, equals)), index};
      }
      if (startsWith(s, "-")) {
        // A lone "-" becomes a short option with an empty name, which findShort rejects, so it is
        // reported as an unknown flag.
        if (s.size() == 1) return {TokenType::kShort, "", index};
        // A short option is one character: one UTF-8 sequence, or one stray byte.
        std::size_t length = text::DecodeRune(s, 1).width;
        std::string name(s.substr(1, length));
        std::string_view rest = s.substr(1 + length);
        Option* option = findShort(options_, name);
        // An option with a value takes the whole rest of the word: "-cfile" gives "file", and
        // "-c=file" gives "=file" with the sign included. With no rest, the value has to come from
        // the next word.
        if (option != nullptr && option->takesValue()) {
          if (!rest.empty()) pending_.push_back({TokenType::kArg, std::string(rest), index});
          return {TokenType::kShort, std::move(name), index};
        }
        if (!rest.empty()) {
          // For "-ab" with start 0 and a one-byte name, restStart is 2; text[1], the spent "a",
          // becomes "-" and start moves to 1, so the word now reads "-b". The name was copied out
          // above, before its byte is overwritten.
          std::size_t restStart = word.start + 1 + length;
          word.text[restStart - 1] = '-';
          word.start = restStart - 1;
          words_.push_back(std::move(word));
        }
        return {TokenType::kShort, std::move(name), index};
      }
      // This applies where a value is expected too: in "--config @f" the first word found in f
      // becomes the value.
      if (startsWith(s, "@")) {
        if (s.size() == 1) return {TokenType::kError, "expected @ file to expand arguments from", index};
        std::string name(s.substr(1));
        // Words of the command line have depth 0 and those of a file one more than the word that
        // named it, so 16 files may be nested and an "@" word at depth 16 is refused.
        if (word.depth >= kMaxNesting) {
          return {TokenType::kError,
                  fmt::format("failed to read arguments from {:?}: argument files nested more than {} deep", name,
                              kMaxNesting),
                  index};
        }
        auto [lines, err] = readArgumentsFile(name, budget_);
        if (err) return {TokenType::kError, err.message(), index};
        // Reversed again so that the file's first line comes next, ahead of the words after the
        // "@" word. The lines keep that word's index, so argIndex always refers to the command
        // line as given.
        for (std::size_t i = lines.size(); i > 0; i--) {
          words_.push_back(Word{std::move(lines[i - 1]), 0, index, word.depth + 1});
        }
        continue;
      }
      return {TokenType::kArg, std::string(s), index};
    }
  }

 private:
  const OptionTable& options_;
  std::vector<Word> words_;     // the next word last
  std::vector<Token> pending_;  // values split off a word, taken before the next word
  bool argsOnly_ = false;
  ArgumentFileBudget budget_;
};

// An option that was found, with its value as text; reading it into the option's type is left to
// Evaluate. argIndex is the position of the option's word, not of its value.
struct Match {
  Option* option;
  std::string value;
  std::size_t argIndex;
};

// The outcome of matching. Only the first occurrence of each option is
// kept, and where the first repetition came: storing stops there, so later
// occurrences can only matter by being present.
struct Matches {
  std::vector<Match> first;
  // For "--a --b --a" first holds a and b and this is 2, the place the second a would have taken.
  std::optional<std::size_t> repeatAt;  // the repetition comes before first[*repeatAt]
  const Option* repeated = nullptr;
  std::optional<std::string> syntaxError;

  const Match* find(const Option* option) const {
    for (const auto& match : first) {
      if (match.option == option) return &match;
    }
    return nullptr;
  }

  // New options are still stored after a repetition, so in "--a --a --help" the help is found. The
  // value of a repeated option is dropped.
  void record(Option* option, std::string value, std::size_t argIndex) {
    if (find(option) != nullptr) {
      if (!repeatAt) {
        repeatAt = first.size();
        repeated = option;
      }
      return;
    }
    first.push_back({option, std::move(value), argIndex});
  }
};

// Pairs options with their values until the words run out or a syntax error appears. What was
// matched before the error is still returned, which lets Evaluate answer a completion or generator
// option that came earlier. There are no positional arguments, so a word that is not an option's
// value is an error.
Matches match(const std::vector<std::string>& args, const OptionTable& options) {
  Matches matches;
  Tokenizer tokens(args, options);
  for (;;) {
    Token token = tokens.Next();
    Option* option = nullptr;
    std::string written;  // the option as written, for messages
    bool negated = false;
    switch (token.type) {
      case TokenType::kEnd:
        return matches;
      case TokenType::kError:
        matches.syntaxError = std::move(token.value);
        return matches;
      case TokenType::kArg:
        matches.syntaxError = "unexpected " + token.value;
        return matches;
      case TokenType::kLong:
        written = "--" + token.value;
        option = findLong(options, token.value);
        // The exact name is tried first, so an option really called "no-x" wins over the negation
        // of "x".
        if (option == nullptr && token.value.size() > 2 && startsWith(token.value, "no-")) {
          option = findLong(options, std::string_view(token.value).substr(3));
          negated = true;
        }
        // Negating an option that takes a value is reported as unknown, in the form the user wrote
        // it.
        if (option == nullptr || (negated && option->takesValue())) {
          matches.syntaxError = fmt::format("unknown long flag '{}'", written);
          return matches;
        }
        break;
      case TokenType::kShort:
        written = "-" + token.value;
        option = findShort(options, token.value);
        if (option == nullptr) {
          matches.syntaxError = fmt::format("unknown short flag '{}'", written);
          return matches;
        }
        break;
    }
    if (!option->takesValue()) {
      matches.record(option, negated ? "false" : "true", token.argIndex);
      continue;
    }
    // Fetched by the same tokenizer, so a value may come from the same word, the next word or an
    // "@" file.
    Token value = tokens.Next();
    if (value.type == TokenType::kError) {
      matches.syntaxError = std::move(value.value);
      return matches;
    }
    // The next word is an option or there is none. A value that starts with "-" must therefore be
    // attached: "--n=-5" works and "--n -5" ends here.
    if (value.type != TokenType::kArg) {
      matches.syntaxError = fmt::format("expected argument for flag '{}'", written);
      return matches;
    }
    matches.record(option, std::move(value.value), token.argIndex);
  }
}

// What stands after the "=" in help texts: the default, quoted if it is text, or else the name in
// capitals, so "config" without a default shows as "CONFIG". Only ASCII letters are changed.
std::string placeholder(const Option& option) {
  if (option.defaultText) {
    return option.kind == Kind::kText ? fmt::format("{:?}", *option.defaultText) : *option.defaultText;
  }
  std::string upper = option.name;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// "-c, --config=..." or, with alignLongNames, "    --insecure".
std::string firstColumn(const Option& option, bool alignLongNames) {
  std::string column;
  if (option.shortName != 0) {
    column = fmt::format("-{}, --{}", option.shortName, option.name);
  } else {
    column = (alignLongNames ? "    --" : "--") + option.name;
  }
  if (option.takesValue()) column += "=" + placeholder(option);
  return column;
}

// Counts characters and not bytes by skipping UTF-8 continuation bytes (10xxxxxx); "é" takes two
// bytes and counts once. Padding by size() would misalign such rows.
std::size_t displayLength(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Text for a roff text line: backslashes and dashes escaped, a leading
// control character neutralised.
std::string roffText(std::string_view s) {
  std::string out;
  bool lineStart = true;
  for (char c : s) {
    // A "." or "'" at the start of a line would be taken as a roff request; "\&" prints nothing
    // but moves it off the first position.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// A roff macro argument in double quotes, which roff writes doubled inside.
std::string roffArgument(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') {
      out += "\"\"";
    } else if (c == '\n') {
      // A newline would end the macro's line in the middle of the quoted argument.
      out += ' ';
    } else if (c == '\\') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string shellSingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote
      // added and the string opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Returns 0 when fd is not a terminal, which OutputWidth takes as "no width known" and replaces by
// 80.
int terminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

// options and clauses run in parallel: add() appends to both, and clauses[i] edits options[i].
// Both hold their elements by pointer, so references handed out and the built-in pointers below
// survive growth of the vectors.
struct Application::Impl {
  std::string name;
  OptionTable options;
  std::vector<std::unique_ptr<FlagClause>> clauses;
  Option* help = nullptr;
  Option* helpLong = nullptr;
  Option* helpMan = nullptr;
  Option* completionBash = nullptr;
  Option* completionScriptBash = nullptr;
  Option* completionScriptZsh = nullptr;

  std::string errorLine(std::string_view message) const {
    return fmt::format("{}: error: {}, try --help\n", name, message);
  }

  std::string synopsis() const {
    // Every option but help is optional, so one placeholder stands for them.
    for (const auto& option : options) {
      // Hidden options count too, so the built-in ones the constructor adds are enough for the
      // placeholder to appear.
      if (option.get() != help) return name + " [<flags>]";
    }
    return name;
  }

  std::string usage(int width) const {
    bool anyShort = false;
    for (const auto& option : options) anyShort = anyShort || option->shortName != 0;
    std::vector<std::pair<std::string, const Option*>> rows;
    std::size_t columnWidth = 0;
    for (const auto& option : options) {
      if (option->hidden) continue;
      rows.emplace_back(firstColumn(*option, anyShort), option.get());
      std::size_t length = displayLength(rows.back().first);
      // A first column this wide gets a line of its own instead of widening all rows.
      if (length < 30 && length > columnWidth) columnWidth = length;
    }
    // Two blanks before the first column and two after it. If the widest counted column has 20
    // characters, the help starts after 24, which leaves 56 of 80 for its text.
    const std::size_t helpColumn = 2 + columnWidth + 2;
    // Worked out in 64 bits because width can be the smallest int, from which nothing can be
    // subtracted. A negative result is fine: Wrap treats it as zero and puts each word on its own
    // line.
    const std::int64_t textWidth = std::int64_t{width} - static_cast<std::int64_t>(helpColumn);

    std::string out = "usage: " + synopsis() + "\n\nFlags:\n";
    for (const auto& [column, option] : rows) {
      std::size_t length = displayLength(column);
      out += "  ";
      out += column;
      if (length < columnWidth) out.append(columnWidth - length, ' ');
      out += "  ";
      if (length >= 30) {
        out += '\n';
        out.append(helpColumn, ' ');
      }
      std::vector<std::string> lines = detail::Wrap(option->help, textWidth);
      // An option without help text still needs one empty line, as the newline that ends its row
      // is written in the loop below.
      if (lines.empty()) lines.emplace_back();
      for (std::size_t i = 0; i < lines.size(); i++) {
        if (i > 0) out.append(helpColumn, ' ');
        out += lines[i];
        out += '\n';
      }
    }
    out += '\n';
    return out;
  }

  std::string manPage() const {
    std::string out = fmt::format(".TH {} 1\n", roffArgument(name));
    out += ".SH \"NAME\"\n" + roffText(name) + "\n";
    out += ".SH \"SYNOPSIS\"\n.TP\n\\fB" + roffText(synopsis()) + "\\fR\n";
    out += ".SH \"DESCRIPTION\"\n";
    out += ".SH \"OPTIONS\"\n";
    for (const auto& option : options) {
      if (option->hidden) continue;
      out += ".TP\n\\fB" + roffText(firstColumn(*option, false)) + "\\fR\n";
      out += roffText(option->help) + "\n";
    }
    return out;
  }

  std::string completionScript(bool zsh) const {
    // Shell function names are kept to letters, digits and underscores, so "my-app" gives
    // "_my_app_complete". The command's real name is used, quoted, when the function is
    // registered.
    std::string function = "_";
    for (char c : name) {
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      function += plain ? c : '_';
    }
    function += "_complete";
    std::string out;
    if (zsh) {
      out += "#compdef " + name + "\n";
      out += "autoload -U compinit && compinit\n";
      out += "autoload -U bashcompinit && bashcompinit\n\n";
    }
    // The program itself knows its options: ask it with the words typed so
    // far (the one being completed included), then filter by that word.
    out += function + "() {\n";
    out += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
    out += "    local candidates\n";
    // "$COMP_CWORD", not "COMP_CWORD": zsh reads a letter after the colon as a modifier.
    out += "    candidates=$(\"${COMP_WORDS[0]}\" --completion-bash \"${COMP_WORDS[@]:1:$COMP_CWORD}\" 2>/dev/null)\n";
    // The "--" before the current word keeps compgen from reading a typed "--co" as an option of
    // its own.
    out += "    COMPREPLY=( $(compgen -W \"${candidates}\" -- \"${cur}\") )\n";
    out += "    return 0\n";
    out += "}\n";
    out += "complete -o default -F " + function + " " + shellSingleQuoted(name) + "\n";
    if (zsh) {
      // Installed in a completion folder, zsh runs this file as the function
      // _<name> on the first TAB; registering alone would offer nothing then.
      out += "if [[ ${funcstack[1]-} == " + shellSingleQuoted("_" + name) + " ]]; then\n";
      out += "    _bash_complete -o default -F " + function + "\n";
      out += "fi\n";
    }
    return out;
  }

  // Works on the raw arguments, with after as the index of the --completion-bash word; the bounds
  // keep that word from being taken for typed input. For {"--completion-bash", "--c"} and after 0,
  // current is "--c" and previous stays empty. All visible names are listed if either starts with
  // "--"; narrowing them to the typed prefix is the shell script's part.
  std::string completionCandidates(const std::vector<std::string>& args, std::size_t after) const {
    std::string current = after + 1 < args.size() ? args.back() : std::string();
    std::string previous = after + 2 < args.size() ? args[args.size() - 2] : std::string();
    if (!startsWith(current, "--") && !startsWith(previous, "--")) return {};
    std::string out;
    for (const auto& option : options) {
      if (!option->hidden) out += "--" + option->name + "\n";
    }
    return out;
  }

  Option* add(std::string optionName, std::string helpText) {
    auto option = std::make_unique<Option>();
    option->name = std::move(optionName);
    option->help = std::move(helpText);
    options.push_back(std::move(option));
    // The option must be in the table first, since the clause keeps a pointer to it.
    clauses.push_back(std::unique_ptr<FlagClause>(new FlagClause(options.back().get())));
    return options.back().get();
  }

  // Built-in options are booleans of which Evaluate asks only whether they were matched, not what
  // value they have.
  Option* addBuiltIn(std::string optionName, std::string helpText, bool hidden) {
    Option* option = add(std::move(optionName), std::move(helpText));
    option->kind = Kind::kBool;
    option->hidden = hidden;
    return option;
  }
};

Application::Application(std::string name) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  // Help has to be added first, because HelpFlag() returns the front clause.
  impl_->help = impl_->addBuiltIn("help", "Show context-sensitive help (also try --help-long and --help-man).", false);
  impl_->helpLong = impl_->addBuiltIn("help-long", "Generate long help.", true);
  impl_->helpMan = impl_->addBuiltIn("help-man", "Generate a man page.", true);
  impl_->completionBash = impl_->addBuiltIn("completion-bash", "Output possible completions for the given args.", true);
  impl_->completionScriptBash = impl_->addBuiltIn("completion-script-bash", "Generate completion script for bash.", true);
  impl_->completionScriptZsh = impl_->addBuiltIn("completion-script-zsh", "Generate completion script for ZSH.", true);
}

Application::~Application() = default;

const std::string& Application::Name() const { return impl_->name; }

void Application::SetName(std::string name) { impl_->name = std::move(name); }

// The reference stays valid when more flags are added, since clauses are held by pointer.
FlagClause& Application::Flag(std::string name, std::string help) {
  impl_->add(std::move(name), std::move(help));
  return *impl_->clauses.back();
}

FlagClause& Application::HelpFlag() { return *impl_->clauses.front(); }

std::string Application::Usage(int width) const { return impl_->usage(width); }

// Fills the declared options from args and decides what the program should do next; an outcome
// without an exit status means carry on. The order of the steps is the precedence of the outcomes:
// completion, generators, syntax error, help, bad value. Errors found early are therefore kept and
// not returned at once.
ParseOutcome Application::Evaluate(const std::vector<std::string>& args, const Environment& environment) {
  Impl& app = *impl_;
  // 1. Matching; a syntax error ends it and waits for its turn.
  Matches matches = match(args, app.options);

  // 2. Defaults for whatever is not on the command line; the rest starts empty.
  std::optional<std::string> valueError;
  for (const auto& option : app.options) {
    option->clear();
    if (!option->defaultText || matches.find(option.get()) != nullptr) continue;
    // Only the first bad default is reported, but the loop goes on so that the other options are
    // still cleared and get theirs. A bad default also keeps step 3 from reading any value.
    if (auto err = option->read(*option->defaultText); err && !valueError) valueError = err.message();
  }

  // 3. Values in command-line order, up to the first repetition or bad value.
  for (std::size_t i = 0; !valueError && i <= matches.first.size(); i++) {
    if (matches.repeatAt && *matches.repeatAt == i) {
      valueError = fmt::format("flag '{}' cannot be repeated", matches.repeated->name);
      break;
    }
    if (i == matches.first.size()) break;
    if (auto err = matches.first[i].option->read(matches.first[i].value)) valueError = err.message();
  }

  // 4. The generators, the first present one wins, unless completing.
  const Match* completion = matches.find(app.completionBash);
  // The words being completed may well contain "--help-man" or the like; they are input to
  // complete here, not a request.
  if (completion == nullptr) {
    for (const auto& m : matches.first) {
      if (m.option == app.helpLong) {
        return {0, app.usage(detail::OutputWidth(environment.columns, environment.stdoutColumns)), ""};
      }
      if (m.option == app.helpMan) return {0, app.manPage(), ""};
      if (m.option == app.completionScriptBash) return {0, app.completionScript(false), ""};
      if (m.option == app.completionScriptZsh) return {0, app.completionScript(true), ""};
    }
  }
  // 5. Completion.
  if (completion != nullptr) return {0, app.completionCandidates(args, completion->argIndex), ""};
  // 6. A syntax error outranks help.
  if (matches.syntaxError) return {1, "", app.errorLine(*matches.syntaxError)};
  // 7. Help, despite a bad value.
  if (matches.find(app.help) != nullptr) {
    // Help goes to the error stream, hence that stream's width, while the generators above write
    // to standard output, where their text can be redirected into a file.
    return {0, "", app.usage(detail::OutputWidth(environment.columns, environment.stderrColumns))};
  }
  // 8. The bad value.
  if (valueError) return {1, "", app.errorLine(*valueError)};
  return {};
}

void Application::Parse(const std::vector<std::string>& args) {
  ParseOutcome outcome = Evaluate(args, Environment::FromProcess());
  if (!outcome.exitStatus) return;
  // The texts below go straight to the descriptors, past stdio's buffers, so anything already
  // printed through stdio is pushed out first to keep the order.
  std::fflush(nullptr);
  text::WriteAll(STDOUT_FILENO, outcome.out);
  text::WriteAll(STDERR_FILENO, outcome.err);
  std::exit(*outcome.exitStatus);
}

Environment Environment::FromProcess() {
  Environment environment;
  // A variable that is set but empty is passed on as an empty string; OutputWidth finds no number
  // in it and falls back to the terminal.
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) environment.columns = columns;
  environment.stderrColumns = terminalColumns(STDERR_FILENO);
  environment.stdoutColumns = terminalColumns(STDOUT_FILENO);
  return environment;
}

namespace {
// A static inside the function is built on first use, so the arguments can be set or read from
// another file's static initialiser.
std::vector<std::string>& processArguments() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

// Built on first use for the same reason: flags declared as globals in other files can register
// here in whatever order those files are initialised.
Application& CommandLine() {
  static Application app(program_invocation_short_name != nullptr ? program_invocation_short_name : "");
  return app;
}

// A path without a last element, such as "" or "/", leaves the present name in place;
// "/usr/bin/tool/" sets "tool".
void SetApplicationName(std::string_view invocationName) {
  std::string name = detail::LastPathElement(invocationName);
  if (!name.empty()) CommandLine().SetName(std::move(name));
}

void SetArguments(std::vector<std::string> args) { processArguments() = std::move(args); }

const std::vector<std::string>& Arguments() { return processArguments(); }

}  // namespace flags
