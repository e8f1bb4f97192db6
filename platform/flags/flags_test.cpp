/*
 * Exercises the option parser mostly through Evaluate, which hands back exit status and output
 * texts as data, so nearly every outcome can be compared without ending the test process. One
 * shared option table stands in for a real program; its expected usage, man page and completion
 * list are kept as whole literals, so a change in layout or declaration order shows up as a text
 * difference. Most tests walk a list of cases over a single table, which also checks that no run
 * leaks into the next. The word wrapper, the number reader and the width and name helpers are
 * called directly, while completion scripts and argument files are tried against real shells and
 * files.
 */
#include "platform/flags/flags.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/flags/detail.h"

namespace flags {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The service's option table, declared the way its modules declare it.
struct Table {
  Application app{"cellwarden"};
  std::string* scrapeUri;
  bool* insecure;
  std::string* config;
  duration::Duration* interval;
  std::int64_t* size;
  bool* useRatelimit;

  // The order of the Flag calls is the row order in the usage, the man page and the completion
  // list. HelpFlag does not add a row: help is in the table already, so it stays first although it
  // gets its short name here, in the middle.
  Table() {
    scrapeUri = app.Flag("scrape_uri", "Scrape URI").Short('s').String();
    // The closing "Default: false." is plain help text; a Bool shows no default of its own in the
    // usage.
    insecure = app.Flag("insecure", "Ignore server certificate if using https, Default: false.").Bool();
    config = app.Flag("config", "Configuration file").Short('c').Default("/etc/kelvo-exporter/cellwarden.yaml").String();
    app.HelpFlag().Short('h');
    interval = app.Flag("rate_limit_interval", "rate limit interval").Default("1s").Duration();
    size = app.Flag("rate_limit_size", "rate limit size").Default("100").Int64();
    useRatelimit = app.Flag("use_ratelimit", "use rate limit").Bool();
  }

  // The default environment has no COLUMNS and two widths of 0, which lays the usage out at 80
  // columns. Tests that pass no environment therefore compare with kUsage80, whatever terminal
  // they run in.
  ParseOutcome run(const Args& args, Environment environment = {}) { return app.Evaluate(args, environment); }
};

// Has to match the literal in Table's constructor; the expected usage and man page texts spell the
// same path out again.
const std::string kDefaultConfig = "/etc/kelvo-exporter/cellwarden.yaml";

// The help column starts at 32: six columns for the short name, 24 for "--rate_limit_interval=1s"
// and a gap of two. That leaves 48 for the help text. The --config label would reach column 52, so
// it keeps its two trailing spaces and its help moves to the next line.
const std::string kUsage80 =
    "usage: cellwarden [<flags>]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                    Show context-sensitive help (also try\n"
    "                                --help-long and --help-man).\n"
    "  -s, --scrape_uri=SCRAPE_URI   Scrape URI\n"
    "      --insecure                Ignore server certificate if using https,\n"
    "                                Default: false.\n"
    "  -c, --config=\"/etc/kelvo-exporter/cellwarden.yaml\"  \n"
    "                                Configuration file\n"
    "      --rate_limit_interval=1s  rate limit interval\n"
    "      --rate_limit_size=100     rate limit size\n"
    "      --use_ratelimit           use rate limit\n"
    "\n";

// Here 68 columns remain for help. The longest text needs 66, so nothing wraps, yet the --config
// help still gets its own line because its label is too wide at any width.
const std::string kUsage100 =
    "usage: cellwarden [<flags>]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                    Show context-sensitive help (also try --help-long and --help-man).\n"
    "  -s, --scrape_uri=SCRAPE_URI   Scrape URI\n"
    "      --insecure                Ignore server certificate if using https, Default: false.\n"
    "  -c, --config=\"/etc/kelvo-exporter/cellwarden.yaml\"  \n"
    "                                Configuration file\n"
    "      --rate_limit_interval=1s  rate limit interval\n"
    "      --rate_limit_size=100     rate limit size\n"
    "      --use_ratelimit           use rate limit\n"
    "\n";

// Hyphens are written as "\-" throughout, in option names, help texts and even the default path,
// while underscores stay as they are. Long lines are not wrapped, so the text does not depend on
// the output width.
const std::string kManPage =
    ".TH \"cellwarden\" 1\n"
    ".SH \"NAME\"\n"
    "cellwarden\n"
    ".SH \"SYNOPSIS\"\n"
    ".TP\n"
    "\\fBcellwarden [<flags>]\\fR\n"
    ".SH \"DESCRIPTION\"\n"
    ".SH \"OPTIONS\"\n"
    ".TP\n"
    "\\fB\\-h, \\-\\-help\\fR\n"
    "Show context\\-sensitive help (also try \\-\\-help\\-long and \\-\\-help\\-man).\n"
    ".TP\n"
    "\\fB\\-s, \\-\\-scrape_uri=SCRAPE_URI\\fR\n"
    "Scrape URI\n"
    ".TP\n"
    "\\fB\\-\\-insecure\\fR\n"
    "Ignore server certificate if using https, Default: false.\n"
    ".TP\n"
    "\\fB\\-c, \\-\\-config=\"/etc/kelvo\\-exporter/cellwarden.yaml\"\\fR\n"
    "Configuration file\n"
    ".TP\n"
    "\\fB\\-\\-rate_limit_interval=1s\\fR\n"
    "rate limit interval\n"
    ".TP\n"
    "\\fB\\-\\-rate_limit_size=100\\fR\n"
    "rate limit size\n"
    ".TP\n"
    "\\fB\\-\\-use_ratelimit\\fR\n"
    "use rate limit\n";

// The names of the options that are not hidden, in table order. The generator options are accepted
// on the command line but do not appear here.
const std::string kAllLongNames =
    "--help\n--scrape_uri\n--insecure\n--config\n--rate_limit_interval\n--rate_limit_size\n--use_ratelimit\n";

std::string errorLine(const std::string& message) { return "cellwarden: error: " + message + ", try --help\n"; }

// The initialisers are what Table yields for an empty command line, so a case sets only the fields
// it changes. scrapeUri is empty because that option declares no default.
struct Values {
  std::string scrapeUri;
  bool insecure = false;
  std::string config = kDefaultConfig;
  duration::Duration interval = 1s;
  std::int64_t size = 100;
  bool useRatelimit = false;
};

struct ValueCase {
  Args args;
  Values want;
};

TEST(Evaluate, StoresDefaultsAndValuesInEveryForm) {
  auto config = [](std::string path) {
    Values v;
    v.config = std::move(path);
    return v;
  };
  Values insecureAndLimited;
  insecureAndLimited.insecure = true;
  insecureAndLimited.useRatelimit = true;
  Values scrape;
  scrape.scrapeUri = "http://h:9/m";
  Values grouped;
  // In "-sc" the option s takes a value, so the rest of the group is that value: scrape_uri
  // becomes "c" and the option -c is not touched.
  grouped.scrapeUri = "c";
  Values ninetySeconds;
  ninetySeconds.interval = 90s;
  Values negativeInterval;
  negativeInterval.interval = -2s;
  auto size = [](std::int64_t n) {
    Values v;
    v.size = n;
    return v;
  };
  // An attached value may start with a dash, as in "--config=-x.yaml" or "-c-x.yaml"; as a
  // separate word it needs "--" in front. The first "=" ends the name, so "a=b" survives whole. An
  // empty value counts as given and replaces the default. "-c@file" stays literal because the "@"
  // does not begin the word.
  const ValueCase cases[] = {
      {{"--config=/tmp/a.yaml"}, config("/tmp/a.yaml")},
      {{"--config", "/tmp/a.yaml"}, config("/tmp/a.yaml")},
      {{"-c", "/tmp/a.yaml"}, config("/tmp/a.yaml")},
      {{"-c/tmp/a.yaml"}, config("/tmp/a.yaml")},
      {{"--config=-x.yaml"}, config("-x.yaml")},
      {{"-c-x.yaml"}, config("-x.yaml")},
      {{"--config", "--", "-x.yaml"}, config("-x.yaml")},
      {{"--config=a=b"}, config("a=b")},
      {{"--config="}, config("")},
      {{"-c", ""}, config("")},
      {{"-c@file"}, config("@file")},
      {{"--use_ratelimit", "--insecure"}, insecureAndLimited},
      {{"--no-use_ratelimit"}, Values{}},
      {{"-s", "http://h:9/m"}, scrape},
      {{"-sc"}, grouped},
      {{"--rate_limit_interval=1m30s"}, ninetySeconds},
      {{"--rate_limit_interval=-2s"}, negativeInterval},
      {{"--rate_limit_size=2.9"}, size(2)},
      {{"--rate_limit_size=1e3"}, size(1000)},
      {{"--rate_limit_size=-5"}, size(-5)},
      {{"--"}, Values{}},
      // Last, on the same table: nothing from the earlier runs may stick.
      {{}, Values{}},
  };
  Table t;
  for (const auto& c : cases) {
    std::string name = ::testing::PrintToString(c.args);
    ParseOutcome outcome = t.run(c.args);
    // An empty exit status means that the program goes on with the parsed values, and in that case
    // neither stream may carry text.
    EXPECT_FALSE(outcome.exitStatus) << name << ": " << outcome.err;
    EXPECT_EQ(outcome.out + outcome.err, "") << name;
    EXPECT_EQ(*t.scrapeUri, c.want.scrapeUri) << name;
    EXPECT_EQ(*t.insecure, c.want.insecure) << name;
    EXPECT_EQ(*t.config, c.want.config) << name;
    EXPECT_EQ(*t.interval, c.want.interval) << name;
    EXPECT_EQ(*t.size, c.want.size) << name;
    EXPECT_EQ(*t.useRatelimit, c.want.useRatelimit) << name;
  }
}

struct ErrorCase {
  Args args;
  std::string message;
};

TEST(Evaluate, ReportsCommandLineErrors) {
  // A separate word that starts with a dash is refused as a value, even a lone "-". A Bool takes
  // no value, so the "true" in "--use_ratelimit=true" is left over as an unexpected word, and only
  // Bools have a "--no-" form. After "--" neither options nor "@" words are interpreted. An
  // unknown short option is reported as one whole UTF-8 character, or as the single byte when that
  // byte is invalid.
  const ErrorCase cases[] = {
      {{"--config"}, "expected argument for flag '--config'"},
      {{"-c"}, "expected argument for flag '-c'"},
      {{"--config", "--insecure"}, "expected argument for flag '--config'"},
      {{"--config", "-x.yaml"}, "expected argument for flag '--config'"},
      {{"-c", "-"}, "expected argument for flag '-c'"},
      {{"-c", "a.yaml", "--config", "b.yaml"}, "flag 'config' cannot be repeated"},
      {{"--use_ratelimit", "--no-use_ratelimit"}, "flag 'use_ratelimit' cannot be repeated"},
      {{"--no-config"}, "unknown long flag '--no-config'"},
      {{"--no-bogus"}, "unknown long flag '--no-bogus'"},
      {{"--no-"}, "unknown long flag '--no-'"},
      {{"--=x"}, "unknown long flag '--'"},
      {{"--version"}, "unknown long flag '--version'"},
      {{"--bogus=1"}, "unknown long flag '--bogus'"},
      {{"--use_ratelimit=true"}, "unexpected true"},
      {{"--insecure=false"}, "unexpected false"},
      {{"extra"}, "unexpected extra"},
      {{"--", "--help"}, "unexpected --help"},
      {{""}, "unexpected "},
      {{"--", "@args"}, "unexpected @args"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-"}, "unknown short flag '-'"},
      {{"-\xC3\xA9"}, "unknown short flag '-\xC3\xA9'"},
      {{"-\xFFh"}, "unknown short flag '-\xFF'"},
      {{"-hx"}, "unknown short flag '-x'"},
      {{"@"}, "expected @ file to expand arguments from"},
      {{"--rate_limit_interval=10"}, duration::Parse("10").err.message()},
      {{"--rate_limit_interval="}, duration::Parse("").err.message()},
      {{"--rate_limit_size=abc"}, "invalid number \"abc\": not a decimal number"},
      {{"--rate_limit_size=1e19"}, "invalid number \"1e19\": out of the 64-bit integer range"},
      // A syntax error outranks a repetition before it; among value errors the first one counts.
      {{"--insecure", "--insecure", "--bogus"}, "unknown long flag '--bogus'"},
      {{"--rate_limit_size=abc", "--insecure", "--insecure"}, "invalid number \"abc\": not a decimal number"},
      {{"--insecure", "--insecure", "--rate_limit_size=abc"}, "flag 'insecure' cannot be repeated"},
  };
  Table t;
  for (const auto& c : cases) {
    std::string name = ::testing::PrintToString(c.args);
    ParseOutcome outcome = t.run(c.args);
    // An empty optional never equals 1, so a run that wrongly goes on fails here as well.
    EXPECT_EQ(outcome.exitStatus, 1) << name;
    EXPECT_EQ(outcome.err, errorLine(c.message)) << name;
    EXPECT_EQ(outcome.out, "") << name;
  }
}

struct OutcomeCase {
  Args args;
  int status;
  std::string out;
  std::string err;
};

TEST(Evaluate, GeneratorsHelpAndErrorsTakeTurns) {
  const std::string bogus = errorLine("unknown long flag '--bogus'");
  // Words count from left to right: an unknown option before a generator wins, one after it is not
  // reached. Plain --help lets the scan go on, so a later syntax error or generator beats it,
  // whereas bad values and repetitions do not. Between the man page and the long help the first
  // one wins, but --completion-bash also beats a generator in front of it. Help asked for with
  // --help goes to standard error, generator output to standard output.
  const OutcomeCase cases[] = {
      {{"--help"}, 0, "", kUsage80},
      {{"--rate_limit_size=abc", "--help"}, 0, "", kUsage80},
      {{"--help", "--help"}, 0, "", kUsage80},
      {{"--no-help"}, 0, "", kUsage80},
      {{"-hs", "x"}, 0, "", kUsage80},
      {{"--bogus", "--help"}, 1, "", bogus},
      {{"--help", "--bogus"}, 1, "", bogus},
      {{"--help-man", "--bogus"}, 0, kManPage, ""},
      {{"--bogus", "--help-man"}, 1, "", bogus},
      {{"--rate_limit_size=abc", "--help-man"}, 0, kManPage, ""},
      {{"--help", "--help-man"}, 0, kManPage, ""},
      {{"--help-man", "--help-long"}, 0, kManPage, ""},
      {{"--help-long", "--help-man"}, 0, kUsage80, ""},
      {{"--help-man", "--completion-bash", "--"}, 0, kAllLongNames, ""},
      {{"--completion-bash", "--bogus"}, 0, kAllLongNames, ""},
  };
  Table t;
  for (const auto& c : cases) {
    std::string name = ::testing::PrintToString(c.args);
    ParseOutcome outcome = t.run(c.args);
    EXPECT_EQ(outcome.exitStatus, c.status) << name;
    EXPECT_EQ(outcome.out, c.out) << name;
    EXPECT_EQ(outcome.err, c.err) << name;
  }
}

TEST(Usage, LaysOutTheTableAtEightyAndHundredColumns) {
  Table t;
  EXPECT_EQ(t.app.Usage(80), kUsage80);
  EXPECT_EQ(t.app.Usage(100), kUsage100);
}

TEST(Usage, TakesItsWidthFromColumnsThenTheTerminal) {
  Table t;
  // The fields are COLUMNS, then the standard error and standard output widths. COLUMNS outranks
  // both terminals, so 100 is used although each reports 80.
  Environment columns100{"100", 80, 80};
  EXPECT_EQ(t.run({"--help"}, columns100).err, kUsage100);
  // "wide" is no integer, so the width falls through to standard error's 100; picking standard
  // output's 80 by mistake would give another text.
  Environment badColumns{"wide", 100, 80};
  EXPECT_EQ(t.run({"--help"}, badColumns).err, kUsage100);
  // Wider than 32 bits is still an integer: nothing wraps, as at 100.
  Environment hugeColumns{"99999999999", 80, 80};
  EXPECT_EQ(t.run({"--help"}, hugeColumns).err, kUsage100);
  // The two streams differ on purpose: --help prints to standard error, which is no terminal here,
  // and so must use 80 rather than 100.
  Environment noTerminal{std::nullopt, 0, 100};
  EXPECT_EQ(t.run({"--help"}, noTerminal).err, kUsage80);
  // --help-long looks at the terminal of standard output instead.
  EXPECT_EQ(t.run({"--help-long"}, noTerminal).out, kUsage100);
}

TEST(Usage, DegenerateWidthsPutOneWordOnALine) {
  Table t;
  // Each of these leaves less than no room for help text, so every word overflows and gets its own
  // line. At -2147483648, subtracting the 32 label columns in 32 bits would overflow.
  for (const char* columns : {"0", "-2147483648", "-99999999999"}) {
    ParseOutcome outcome = t.run({"--help"}, Environment{columns, 0, 0});
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_NE(outcome.err.find("  -h, --help                    Show\n"
                               "                                context-sensitive\n"),
              std::string::npos)
        << outcome.err;
  }
  // The help must begin at the same offset as in kUsage80: the label column depends on the options
  // alone, not on the width. If the text were wrapped, find would return npos and the comparison
  // would fail.
  EXPECT_EQ(t.run({"--help"}, Environment{"2147483647", 0, 0}).err.find("Show context-sensitive help (also try --help-long"),
            kUsage80.find("Show"));
}

TEST(Usage, PlaceholdersAndAlignment) {
  // Without any short name the long names are not indented; a text default
  // is quoted with escapes, other defaults are bare; empty help still ends
  // its row.
  Application app("tool");
  // This label is the longest: two columns of indent and 16 of text, so with the gap of two the
  // help starts at column 20 and has 60 columns left. The 66-column help of --help therefore
  // wraps.
  app.Flag("path", "Where.").Default("a \"b\"").String();
  app.Flag("wait", "").Default("2s").Duration();
  app.Flag("count", "How many.").Int64();
  EXPECT_EQ(app.Usage(80),
            "usage: tool [<flags>]\n"
            "\n"
            "Flags:\n"
            "  --help            Show context-sensitive help (also try --help-long and\n"
            "                    --help-man).\n"
            "  --path=\"a \\\"b\\\"\"  Where.\n"
            "  --wait=2s         \n"
            "  --count=COUNT     How many.\n"
            "\n");
}

struct CompletionCase {
  Args args;
  std::string want;
};

// The names are offered when the last word, or the one before it, starts with "--": "--config"
// followed by "" gets them, "--config x y" does not. The list is not narrowed by what was typed,
// so "--in" still yields all names; filtering is left to the shell.
TEST(Completion, OffersLongNamesAfterDoubleDashWords) {
  const CompletionCase cases[] = {
      {{"--completion-bash"}, ""},
      {{"--completion-bash", "--"}, kAllLongNames},
      {{"--completion-bash", "--in"}, kAllLongNames},
      {{"--completion-bash", "--config", ""}, kAllLongNames},
      {{"--completion-bash", "-c", ""}, ""},
      {{"--completion-bash", "x"}, ""},
      {{"--completion-bash", "--config", "x", "y"}, ""},
      // Only the words after the option count.
      {{"--insecure", "--completion-bash", "x"}, ""},
      {{"--no-completion-bash", "--"}, kAllLongNames},
  };
  Table t;
  for (const auto& c : cases) {
    ParseOutcome outcome = t.run(c.args);
    EXPECT_EQ(outcome.exitStatus, 0) << ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.out, c.want) << ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.err, "");
  }
}

// Returns what the command wrote to standard output, or an empty string if the pipe could not be
// opened. The exit status is dropped, so a caller that wants to see shell errors must add 2>&1 to
// the command.
std::string runShell(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  // fread returns 0 at the end of the output or on an error, and either ends the loop. Appending
  // by count keeps NUL bytes.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

TEST(Completion, ScriptsAskTheProgramWithTheTypedWords) {
  Table t;
  ParseOutcome bash = t.run({"--completion-script-bash"});
  ParseOutcome zsh = t.run({"--completion-script-zsh"});
  EXPECT_EQ(bash.exitStatus, 0);
  EXPECT_EQ(zsh.exitStatus, 0);
  // rfind with position 0 can match only at the start, which makes this a prefix test. compinit
  // reads the #compdef tag from the first line of a file.
  EXPECT_EQ(zsh.out.rfind("#compdef cellwarden\n", 0), 0u) << zsh.out;
  EXPECT_NE(zsh.out.find("bashcompinit"), std::string::npos);
  // The zsh script contains the bash script unchanged; bashcompinit supplies the complete and
  // compgen commands that it relies on.
  EXPECT_NE(zsh.out.find(bash.out), std::string::npos) << zsh.out;

  // Each script runs in its own shell against a stand-in for the program
  // that records its arguments and answers with two names. zsh's compgen
  // leaves the filtering by the typed word to zsh itself.
  struct Case {
    std::string shell;
    std::string script;
    // How the driver triggers the completion. bash calls the function and prints COMPREPLY, zsh
    // goes through compgen -F. CURRENT counts from 1 and COMP_CWORD from 0, so 4 and 3 both point
    // at "--co".
    std::string call;
    std::string want;
  } cases[] = {
      {"bash", bash.out, "_cellwarden_complete\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n", "--config\n"},
      // compinit writes its dump into ZDOTDIR: the scratch folder.
      {"ZDOTDIR=$dir zsh -f", zsh.out,
       "words=(cellwarden -c x --co); CURRENT=4\ncompgen -F _cellwarden_complete -- --co\n",
       "--config\n--insecure\n"},
  };
  for (const auto& c : cases) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/flags_completion_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string base = dir;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the shell reads it.
    std::ofstream(base + "/script") << c.script;
    std::ofstream(base + "/driver")
        << "source " << base << "/script\n"
        << "cellwarden() { printf '%s\\n' \"$@\" > " << base << "/args; printf -- '--config\\n--insecure\\n'; }\n"
        << "COMP_WORDS=(cellwarden -c x --co); COMP_CWORD=3\n"
        << c.call << "complete -p | grep -F _cellwarden_complete\n";
    // The last expected line comes from "complete -p" and proves that sourcing the script
    // registered the function for the program's name.
    EXPECT_EQ(runShell("dir=" + base + " " + c.shell + " " + base + "/driver 2>&1"),
              c.want + "complete -o default -F _cellwarden_complete cellwarden\n")
        << c.shell;
    std::ifstream argsFile(base + "/args");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string args((std::istreambuf_iterator<char>(argsFile)), std::istreambuf_iterator<char>());
    // The program must receive the typed words without its own name, up to and including the
    // unfinished one, behind --completion-bash.
    EXPECT_EQ(args, "--completion-bash\n-c\nx\n--co\n") << c.shell;
    std::system(("rm -rf " + base).c_str());
  }
}

// A scratch folder for "@" files.
class ArgumentFiles : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test has its own folder and a freshly
  // declared table.
  void SetUp() override {
    char pattern[] = "/tmp/flags_args_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // Creates or replaces the file and returns its path. The bytes are written by length, so content
  // with NULs or without a final newline arrives unchanged.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  Table t_;
};

TEST_F(ArgumentFiles, LinesBecomeWords) {
  struct Case {
    std::string content;
    Args args;  // "@" is followed by the file's path
    std::string config;
    bool insecure;
  };
  // Each line is exactly one word. A carriage return before the newline is dropped, lines starting
  // with "#" vanish, and the last line needs no newline. The words take the place of the "@" word,
  // so a file may supply the value of the option in front of it.
  const Case cases[] = {
      {"--config\n/tmp/a.yaml\n#--use_ratelimit\n", {"@"}, "/tmp/a.yaml", false},
      {"--config\r\n/tmp/a.yaml\r\n", {"@"}, "/tmp/a.yaml", false},
      {"--insecure\n-c\n/tmp/a.yaml", {"@"}, "/tmp/a.yaml", true},
      {"/tmp/b.yaml\n", {"--config", "@"}, "/tmp/b.yaml", false},
      {"#only a comment\n", {"--insecure", "@"}, kDefaultConfig, true},
      {"", {"@"}, kDefaultConfig, false},
  };
  for (const auto& c : cases) {
    std::string file = write("args", c.content);
    Args args = c.args;
    args.back() += file;
    ParseOutcome outcome = t_.run(args);
    EXPECT_FALSE(outcome.exitStatus) << c.content << outcome.err;
    EXPECT_EQ(*t_.config, c.config) << c.content;
    EXPECT_EQ(*t_.insecure, c.insecure) << c.content;
  }
}

// The inner file's words land where its "@" line stood and the outer file then continues, giving
// --use_ratelimit, --insecure, -c, x.yaml.
TEST_F(ArgumentFiles, NestedFilesExpandInPlace) {
  write("inner", "--insecure\n");
  write("outer", "--use_ratelimit\n@" + path("inner") + "\n-c\nx.yaml\n");
  ParseOutcome outcome = t_.run({"@" + path("outer")});
  EXPECT_FALSE(outcome.exitStatus) << outcome.err;
  EXPECT_TRUE(*t_.useRatelimit);
  EXPECT_TRUE(*t_.insecure);
  EXPECT_EQ(*t_.config, "x.yaml");
}

// A plain open of a FIFO for reading blocks until a writer appears, which would hang this test.
// Opened without blocking, a FIFO that has no writer reports end of file at once.
TEST_F(ArgumentFiles, FifoWithoutWriterReadsAsEmpty) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ParseOutcome outcome = t_.run({"--insecure", "@" + path("fifo")});
  EXPECT_FALSE(outcome.exitStatus) << outcome.err;
  EXPECT_TRUE(*t_.insecure);
}

TEST_F(ArgumentFiles, BadFilesEndInAnError) {
  auto quoted = [this](const std::string& name) { return "\"" + path(name) + "\""; };
  // The blank second line is a word of its own, the empty one, and is refused like any other stray
  // word.
  write("empty-line", "--insecure\n\n");
  write("untrimmed", " --insecure\n");
  // The length is given because the literal starts with a NUL, which would otherwise end it. The
  // expected message needs the same care: 11 characters of "unexpected " plus these 6 bytes make
  // 17.
  write("binary", std::string("\0\xFF\x01--\x7F", 6) + "\n");
  write("dash-binary", "-\xFE\xFF\n");
  write("args-only", "--\n--help\n");
  write("self", "@" + path("self") + "\n");
  write("long-line", std::string(70000, 'a'));
  std::string many;
  write("empty", "");
  // Empty files add neither words nor bytes, so only the limit of 256 files can stop this.
  for (int i = 0; i < 300; i++) many += "@" + path("empty") + "\n";
  write("many", many);
  // 17 files of about 1 MiB of comments each: over the 16 MiB budget.
  std::string comments;
  // Each line stays below the 65536-byte line limit, and 16 lines of 65002 bytes make 1040032.
  // Sixteen such files come to 16640512 bytes, still under 16777216, so the seventeenth exceeds
  // the budget. Comment lines count although they yield no words.
  for (int i = 0; i < 16; i++) comments += "#" + std::string(65000, 'x') + "\n";
  write("comments", comments);
  std::string big;
  for (int i = 0; i < 17; i++) big += "@" + path("comments") + "\n";
  write("big", big);
  ::mkdir(path("dir").c_str(), 0700);

  // A directory can be opened but not read, hence "failed to read" where a missing file gives
  // "failed to open". /dev/zero never ends and holds no newline, so the line limit is what stops
  // it.
  const ErrorCase cases[] = {
      {{"@" + path("empty-line")}, "unexpected "},
      {{"@" + path("untrimmed")}, "unexpected  --insecure"},
      {{"@" + path("binary")}, std::string("unexpected \0\xFF\x01--\x7F", 17)},
      {{"@" + path("dash-binary")}, "unknown short flag '-\xFE'"},
      {{"@" + path("args-only")}, "unexpected --help"},
      {{"@" + path("missing")}, "failed to open arguments file " + quoted("missing") + ": no such file or directory"},
      {{"@" + path("dir")}, "failed to read arguments from " + quoted("dir") + ": is a directory"},
      {{"@" + path("self")},
       "failed to read arguments from " + quoted("self") + ": argument files nested more than 16 deep"},
      {{"@" + path("long-line")}, "failed to read arguments from " + quoted("long-line") + ": line longer than 65536 bytes"},
      {{"@/dev/zero"}, "failed to read arguments from \"/dev/zero\": line longer than 65536 bytes"},
      {{"@" + path("many")}, "failed to read arguments from " + quoted("empty") + ": more than 256 argument files"},
      {{"@" + path("big")},
       "failed to read arguments from " + quoted("comments") + ": more than 16777216 bytes of arguments from files"},
      // An unreadable file where a value should be is reported as such.
      {{"--config", "@" + path("missing")},
       "failed to open arguments file " + quoted("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    ParseOutcome outcome = t_.run(c.args);
    EXPECT_EQ(outcome.exitStatus, 1) << c.args[0];
    EXPECT_EQ(outcome.err, errorLine(c.message)) << c.args[0];
  }
}

TEST_F(ArgumentFiles, UnreadableFileIsAnOpenFailure) {
  write("secret", "--insecure\n");
  ::chmod(path("secret").c_str(), 0);
  std::string want = errorLine("failed to open arguments file \"" + path("secret") + "\": permission denied");
  if (::geteuid() != 0) {
    EXPECT_EQ(t_.run({"@" + path("secret")}).err, want);
    return;
  }
  // Root may read anything: try as nobody, in a child.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // setuid happens in the child only, so the test process keeps its rights. A failed expectation
    // in the child would not reach the parent; the exit status carries the result instead, and
    // _exit skips the exit handlers and buffered output inherited from the parent.
    bool same = ::setuid(65534) == 0 && t_.run({"@" + path("secret")}).err == want;
    ::_exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; a child
  // killed by a signal counts as a failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Evaluate, LongGroupOfShortOptionsStaysCheap) {
  // No time is measured here. Copying the rest of the group for every letter would move about 20
  // billion bytes, which would show as a very slow test.
  Table t;
  // Two hundred thousand grouped -h: a repetition, so help still wins.
  ParseOutcome outcome = t.run({"-" + std::string(200000, 'h')});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, kUsage80);
}

TEST(Wrap, ChoosesBreaksByOverflowThenSlackAndPunctuation) {
  struct Case {
    std::string text;
    std::int64_t width;
    std::vector<std::string> want;
  };
  // In "aaa bb cc ddddd" at width 6, the greedy lines leave 0 and 4 columns free and the chosen
  // ones 3 and 1: the sum is equal, so the more even split wins. A word longer than the width is
  // never cut, widths of 0 or less put each word on its own line, and runs of white space count as
  // one space.
  const Case cases[] = {
      {"Show context-sensitive help (also try --help-long and --help-man).", 48,
       {"Show context-sensitive help (also try", "--help-long and --help-man)."}},
      // A greedy fill would leave "cc" alone on the middle line.
      {"aaa bb cc ddddd", 6, {"aaa", "bb cc", "ddddd"}},
      // Ending a line at the comma is worth five free columns.
      {"aaaa bbbb, cccc dddd", 15, {"aaaa bbbb,", "cccc dddd"}},
      {"aaaa bbbb cccc dddd", 15, {"aaaa bbbb cccc", "dddd"}},
      {"a verylongword b", 5, {"a", "verylongword", "b"}},
      {"a b", 0, {"a", "b"}},
      {"a b", -1000, {"a", "b"}},
      {"a b", INT64_MAX, {"a b"}},
      {"  one\n\ttwo  ", 80, {"one two"}},
      {"", 80, {}},
      {" \n ", 80, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::Wrap(c.text, c.width), c.want) << c.text << " at " << c.width;
  }
}

TEST(ReadInt64, ReadsDecimalNumbersTruncated) {
  struct Case {
    std::string text;
    std::int64_t want;
    std::string error;  // the reason after the quoted text
  };
  // The whole text must be a number, with no blanks, hex, "inf" or separators. Too small a value
  // becomes 0, and a zero mantissa stays 0 under any exponent, while 1e400 is an error. The lowest
  // 64-bit integer, minus 2 to the 63rd, is accepted; the same number without the sign is one
  // above the highest and is refused.
  const Case cases[] = {
      {"100", 100, ""},
      {"1e3", 1000, ""},
      {"99.9", 99, ""},
      {"-5", -5, ""},
      {"-0.5", 0, ""},
      {"+7", 7, ""},
      {".5", 0, ""},
      {"1.", 1, ""},
      {"2.5E+2", 250, ""},
      {"1e-400", 0, ""},
      {"0.0000e999999999999999999", 0, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9.2e18", 9200000000000000000, ""},
      {"abc", 0, "not a decimal number"},
      {"", 0, "not a decimal number"},
      {"-", 0, "not a decimal number"},
      {".", 0, "not a decimal number"},
      {" 5", 0, "not a decimal number"},
      {"5 ", 0, "not a decimal number"},
      {"--5", 0, "not a decimal number"},
      {"+-5", 0, "not a decimal number"},
      {"1e", 0, "not a decimal number"},
      {"1e+", 0, "not a decimal number"},
      {"0x10", 0, "not a decimal number"},
      {"inf", 0, "not a decimal number"},
      {"NaN", 0, "not a decimal number"},
      {"1_000", 0, "not a decimal number"},
      {"1e400", 0, "out of the floating-point range"},
      {"-1e400", 0, "out of the floating-point range"},
      {"0.001e99999999999", 0, "out of the floating-point range"},
      {"9223372036854775808", 0, "out of the 64-bit integer range"},
      {"-1e19", 0, "out of the 64-bit integer range"},
  };
  for (const auto& c : cases) {
    auto [value, err] = detail::ReadInt64(c.text);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.text << ": " << err.message();
      EXPECT_EQ(value, c.want) << c.text;
    } else {
      // Only the message is compared when an error is expected; the 0 in those rows is a filler
      // and says nothing about the returned value.
      EXPECT_EQ(err.message(), "invalid number \"" + c.text + "\": " + c.error);
    }
  }
}

TEST(OutputWidth, ColumnsThenTerminalThenEighty) {
  struct Case {
    std::optional<std::string> columns;
    int terminal;
    int want;
  };
  // COLUMNS must be an integer as a whole, so "100 " with its trailing blank falls back to the
  // terminal. A number that fits 64 bits but not an int is clamped to INT_MAX or INT_MIN;
  // 9223372036854775808 no longer fits 64 bits, counts as unreadable and gives the terminal's 50.
  const Case cases[] = {
      {std::nullopt, 0, 80}, {std::nullopt, 120, 120}, {"100", 120, 100}, {"+90", 0, 90},
      {"-5", 0, -5},         {"abc", 120, 120},        {"", 0, 80},       {"100 ", 50, 50},
      {"99999999999", 50, INT_MAX}, {"-99999999999", 50, INT_MIN}, {"9223372036854775807", 50, INT_MAX},
      {"9223372036854775808", 50, 50},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::OutputWidth(c.columns, c.terminal), c.want) << c.columns.value_or("(unset)");
  }
}

TEST(ApplicationName, LastPathElementOfTheInvocationName) {
  EXPECT_EQ(detail::LastPathElement("/usr/bin/cellwarden"), "cellwarden");
  EXPECT_EQ(detail::LastPathElement("cellwarden"), "cellwarden");
  // Trailing slashes are ignored, so the last element is "tool" and not an empty string; a path of
  // slashes alone has no element.
  EXPECT_EQ(detail::LastPathElement("./bin/tool/"), "tool");
  EXPECT_EQ(detail::LastPathElement("/"), "");
  EXPECT_EQ(detail::LastPathElement(""), "");

  // This renames the application shared by the whole process and nothing restores it, so tests
  // that run later in the same process see "warden" too. The empty name that follows has no last
  // element and must leave it alone.
  SetApplicationName("/opt/x/warden");
  SetApplicationName("");
  EXPECT_EQ(CommandLine().Name(), "warden");
  EXPECT_EQ(CommandLine().Evaluate({"-z"}, {}).err, "warden: error: unknown short flag '-z', try --help\n");
}

}  // namespace
}  // namespace flags
