/*
 * Logs through the public calls into a recording writer or a rotating file and checks the lines
 * that come out. File-format lines are taken apart by parse, which records a test failure when the
 * layout is wrong, while console lines are compared whole. The logger's state is shared by the
 * whole process, so the fixture resets it after each test. Tests that capture a descriptor call
 * Finish before they compare, which puts the real descriptor back in time for the test framework's
 * own output.
 */
#include "pkg/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logger/filerotator.h"
#include "pkg/logger/output.h"
#include "pkg/logger/test_helpers.h"

namespace {

using logger::Level;
using logger::testutil::CaptureFd;
using logger::testutil::FakeWriter;
using logger::testutil::ReadFile;
using logger::testutil::TempDir;
using logger::testutil::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Counts runs of the Counted formatter; a plain int is enough because the test that uses it logs
// from one thread.
int formatCount = 0;
struct Counted {};

}  // namespace

// A specialisation has to stand in a namespace that encloses fmt, so the unnamed namespace is
// closed above and reopened below. Parsing of "{}" is inherited from the string_view formatter.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const Counted&, FormatContext& ctx) const {
    ++formatCount;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace {

// The line number stays text, so it is compared with std::to_string of an expected number.
struct Parsed {
  std::string level, file, line, message;
};

// Empty text is refused, because all_of alone would accept it and let a missing number pass.
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// RFC 3339 with up to nine fraction digits, no trailing zero, Z or an offset.
bool isStamp(std::string_view s) {
  // The shortest stamp has 20 characters, 19 up to the seconds and then Z. Testing the size first
  // keeps the fixed indexes below in range.
  if (s.size() < 20 || !isDigits(s.substr(0, 4)) || s[4] != '-' || !isDigits(s.substr(5, 2)) || s[7] != '-' ||
      !isDigits(s.substr(8, 2)) || s[10] != 'T' || !isDigits(s.substr(11, 2)) || s[13] != ':' ||
      !isDigits(s.substr(14, 2)) || s[16] != ':' || !isDigits(s.substr(17, 2))) {
    return false;
  }
  s.remove_prefix(19);
  if (s.front() == '.') {
    // This is the index of the first character after the fraction, so the digit count is one less:
    // ".25Z" gives 3 for two digits. Below 2 is a bare dot, above 10 is more than nine digits, and
    // npos means that no zone follows.
    auto digits = s.find_first_not_of("0123456789", 1);
    if (digits == std::string_view::npos || digits < 2 || digits > 10 || s[digits - 1] == '0') return false;
    s.remove_prefix(digits);
  }
  // The size test comes before the indexing, since as little as one character may be left here.
  return s == "Z" || (s.size() == 6 && (s[0] == '+' || s[0] == '-') && isDigits(s.substr(1, 2)) && s[3] == ':' &&
                      isDigits(s.substr(4, 2)));
}

// "[LEVEL] time  [file:line]:  message\n"
Parsed parse(const std::string& line) {
  auto levelEnd = line.find("] ");
  auto stampEnd = line.find("  [");
  // The search starts at the caller's bracket, and the colon is then sought backwards from its
  // closing bracket. Colons in the path or brackets in the message therefore do not shift the
  // split.
  auto callerEnd = line.find("]:  ", stampEnd);
  auto colon = line.rfind(':', callerEnd);
  // The order matters: front and back need a non-empty line, and the substr arithmetic needs
  // positions that were found.
  if (line.empty() || line.front() != '[' || line.back() != '\n' || levelEnd == std::string::npos ||
      stampEnd == std::string::npos || callerEnd == std::string::npos || colon <= stampEnd ||
      !isStamp(std::string_view(line).substr(levelEnd + 2, stampEnd - levelEnd - 2)) ||
      !isDigits(std::string_view(line).substr(colon + 1, callerEnd - colon - 1))) {
    ADD_FAILURE() << "not a file-format line: " << line;
    return {};
  }
  // The offsets skip the separators: 3 for the two spaces and bracket, 4 for the "]:  " text. The
  // 5 also takes off the line's final newline, so a newline that belongs to the message stays in
  // it.
  return {line.substr(1, levelEnd - 1), line.substr(stampEnd + 3, colon - stampEnd - 3),
          line.substr(colon + 1, callerEnd - colon - 1), line.substr(callerEnd + 4, line.size() - callerEnd - 5)};
}

std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(parse(line).message);
  return out;
}

class LoggerTest : public ::testing::Test {
 protected:
  // Also makes the logger let go of the test's writer, which its never-destroyed state would
  // otherwise keep alive.
  void TearDown() override { logger::ResetForTest(); }
  std::shared_ptr<FakeWriter> out = std::make_shared<FakeWriter>();
};

TEST_F(LoggerTest, PlainCallJoinsOperandTexts) {
  logger::Init(out, "debug");
  errors::Error boom("boom");
  std::string single = "single";
  logger::Info("Failed to unpack config: ", boom);
  logger::Info(single);
  logger::Info(std::string_view("a"), std::string("b"), "c");
  // Only the pairs 1, 2 and 3, boom have no text on either side, so only they get a space: "1 2x3
  // boom".
  logger::Warn(1, 2, "x", 3, boom);
  logger::Error(boom, boom);
  // The empty last operand still counts as text, so no space follows 2.5.
  logger::Debug(true, 2.5, "");
  EXPECT_THAT(messages(out->lines), ElementsAre("Failed to unpack config: boom", "single", "abc", "1 2x3 boom",
                                                "boom boom", "true 2.5"));
  EXPECT_EQ(parse(out->lines[3]).level, "WARNING");
  EXPECT_EQ(parse(out->lines[4]).level, "ERROR");
  EXPECT_EQ(parse(out->lines[5]).level, "DEBUG");
}

TEST_F(LoggerTest, FileLinesNameTheCallingStatement) {
  logger::Init(out, "info");
  // The number is that of the very next line, so nothing may be inserted between this line and the
  // call.
  const auto formatted = __LINE__ + 1;
  logger::Infof("port {} and {}", 8080, errors::Error("e"));
  const auto plain = __LINE__ + 1;
  logger::Warn("plain ", 1);
  // The statement spans two lines and has to report the first.
  const auto split = __LINE__ + 1;
  logger::Errorf("split {}",
                 "call");
  logger::Printf("{}: {}", "print", 1.5);

  ASSERT_EQ(out->lines.size(), 4u);
  auto a = parse(out->lines[0]), b = parse(out->lines[1]), c = parse(out->lines[2]), d = parse(out->lines[3]);
  EXPECT_EQ(a.file, __FILE__);
  EXPECT_EQ(a.line, std::to_string(formatted));
  EXPECT_EQ(a.message, "port 8080 and e");
  EXPECT_EQ(b.line, std::to_string(plain));
  EXPECT_EQ(c.line, std::to_string(split));
  EXPECT_EQ(d.level, "INFO");
  EXPECT_EQ(d.message, "print: 1.5");
}

TEST_F(LoggerTest, MessagesAreNotAltered) {
  logger::Init(out, "info");
  logger::Infof("{} version: {}\n", "cellwarden", "1.0.0");
  logger::Infof("");
  logger::Info("100% {}");
  ASSERT_EQ(out->lines.size(), 3u);
  // The message's own newline is kept and the line's newline follows it, hence two.
  EXPECT_THAT(out->lines[0], ::testing::EndsWith("]:  cellwarden version: 1.0.0\n\n"));
  EXPECT_THAT(out->lines[1], ::testing::EndsWith("]:  \n"));
  // A plain call does not treat its text as a format, so the braces come out untouched.
  EXPECT_THAT(out->lines[2], ::testing::EndsWith("]:  100% {}\n"));
}

TEST_F(LoggerTest, ConsoleStageShowsNoCaller) {
  for (bool coloured : {false, true}) {
    out->lines.clear();
    logger::ResetForTest(out, coloured);
    logger::Infof("{} version: {}\n", "cellwarden", "1.0.0");
    logger::Debugf("hidden at info");
    // The coloured variant drops the message's newline and pads to 44 columns before one more
    // space: 25 characters plus 19. The plain variant quotes the message and escapes the newline
    // instead.
    std::string want = coloured ? "\x1b[36mINFO\x1b[0m cellwarden version: 1.0.0" + std::string(19, ' ') + " \n"
                                : "level=info msg=\"cellwarden version: 1.0.0\\n\"\n";
    EXPECT_THAT(out->lines, ElementsAre(want));
  }
}

TEST_F(LoggerTest, DisabledLinesAreNotFormatted) {
  logger::Init(out, "warn");
  formatCount = 0;
  // The argument is built, but the level check returns before its formatter runs.
  logger::Infof("{}", Counted{});
  logger::Debug(Counted{});
  EXPECT_EQ(formatCount, 0);
  EXPECT_THAT(out->lines, IsEmpty());
  EXPECT_FALSE(logger::Enabled(Level::info));
  EXPECT_TRUE(logger::Enabled(Level::warn));
  logger::Warnf("{}", Counted{});
  logger::Error(Counted{});
  // One run for each of the two enabled calls, so a line that is written formats its operand just
  // once.
  EXPECT_EQ(formatCount, 2);
  EXPECT_EQ(out->lines.size(), 2u);
}

TEST_F(LoggerTest, LevelWords) {
  struct Case {
    const char* text;
    Level want;
    const char* unknown;  // the word the warning names, null when accepted
  } cases[] = {
      {"info", Level::info, nullptr},   {"INFO", Level::info, nullptr},   {"Info", Level::info, nullptr},
      {"warn", Level::warn, nullptr},   {"WARN", Level::warn, nullptr},   {"debug", Level::debug, nullptr},
      {"DeBuG", Level::debug, nullptr}, {"warning", Level::warn, "warning"}, {"Error", Level::warn, "error"},
      {"trace", Level::warn, "trace"},  {"", Level::warn, ""},
      // Lower-cased as Unicode text, not byte by byte.
      {"\u00C9RROR", Level::warn, "\u00E9rror"}, {"\u0418\u041D\u0424\u041E", Level::warn, "\u0438\u043D\u0444\u043E"},
      {"\u0130NFO", Level::info, nullptr},  // U+0130 lower-cases to a plain i
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto file = std::make_shared<FakeWriter>();
    // Each case starts again at level info with `out` as the output, so nothing carries over from
    // the previous word.
    logger::ResetForTest(out);
    logger::Init(file, c.text);
    EXPECT_EQ(logger::CurrentLevel(), c.want);
    if (!c.unknown) {
      EXPECT_THAT(file->lines, IsEmpty());
      continue;
    }
    // Written through the new output, in the file format.
    ASSERT_EQ(file->lines.size(), 2u);
    // The warnings pass the filter because Init sets the level to warn before it logs them.
    EXPECT_EQ(parse(file->lines[0]).level, "WARNING");
    EXPECT_THAT(messages(file->lines),
                ElementsAre(std::string("unknown log level: ") + c.unknown + ", use default level: warn",
                            "support level is [debug,info,warn]"));
    // Init installs the new writer before it reads the level word, so the old output gets nothing.
    EXPECT_THAT(out->lines, IsEmpty());
  }
}

TEST_F(LoggerTest, InitWithoutWriterKeepsConsole) {
  // Fixing the plain variant keeps the expected text the same whether or not standard error is a
  // terminal.
  logger::ResetForTest(out, false);
  logger::Init(nullptr, "Bogus");
  EXPECT_THAT(out->lines, ElementsAre("level=warning msg=\"unknown log level: bogus, use default level: warn\"\n",
                                      "level=warning msg=\"support level is [debug,info,warn]\"\n"));
}

TEST_F(LoggerTest, InitDefaultLogReturnsToConsoleAtInfo) {
  logger::ResetForTest(out, true);
  // Moves the level away from info, so the check below shows that InitDefaultLog sets it back.
  logger::Init(nullptr, "debug");
  logger::InitDefaultLog();
  EXPECT_EQ(logger::CurrentLevel(), Level::info);
  logger::Debugf("hidden");
  logger::Infof("shown");
  // The console variant is asked of the terminal again.
  std::string want = isatty(STDERR_FILENO) ? "\x1b[36mINFO\x1b[0m shown" + std::string(39, ' ') + " \n"
                                           : "level=info msg=shown\n";
  // InitDefaultLog leaves the output alone, so the line still arrives in `out`.
  EXPECT_THAT(out->lines, ElementsAre(want));
}

TEST_F(LoggerTest, FailedWriteIsReportedOnStderrAndLineDropped) {
  logger::Init(out, "info");
  out->fail = errors::Error("disk on fire");
  CaptureFd err(STDERR_FILENO);
  logger::Infof("lost");
  logger::Info("lost too");
  // Clearing the error lets the next write succeed; the two earlier lines are not retried.
  out->fail = {};
  logger::Infof("kept");
  EXPECT_EQ(err.Finish(), "Failed to write to log, disk on fire\nFailed to write to log, disk on fire\n");
  EXPECT_THAT(messages(out->lines), ElementsAre("kept"));
}

TEST_F(LoggerTest, UncreatableLogDirectoryReportsEveryLine) {
  TempDir dir;
  // A regular file where the path needs a directory makes the lookup fail with "not a directory".
  WriteFile(dir / "file", "");
  std::string path = dir / "file/sub/app.log";
  logger::Init(logger::NewFileRotator(path, 100, std::chrono::hours(1)), "info");
  CaptureFd err(STDERR_FILENO);
  // Three lines must give three reports, so a failure that repeats is not silenced.
  for (int i = 0; i < 3; ++i) logger::Infof("line {}", i);
  std::string report = "Failed to write to log, stat " + path + ": not a directory\n";
  EXPECT_EQ(err.Finish(), report + report + report);
}

TEST_F(LoggerTest, LogOutputPrintsThenLogsFromInsideTheLogger) {
  logger::Init(out, "info");
  CaptureFd stdoutText(STDOUT_FILENO);
  logger::LogOutput("Shutting down server...");
  logger::LogOutput("listening on {}:{}\n", "127.0.0.1", 8080);
  // The first call adds no newline, so the two outputs run together.
  EXPECT_EQ(stdoutText.Finish(), "Shutting down server...listening on 127.0.0.1:8080\n");
  ASSERT_EQ(out->lines.size(), 2u);
  auto first = parse(out->lines[0]);
  EXPECT_EQ(first.level, "INFO");
  EXPECT_EQ(first.message, "Shutting down server...");
  EXPECT_THAT(first.file, ::testing::EndsWith("/pkg/logger/output.cpp"));
  EXPECT_EQ(parse(out->lines[1]).message, "listening on 127.0.0.1:8080\n");
}

TEST_F(LoggerTest, LogOutputAtWarnOnlyPrints) {
  logger::Init(out, "warn");
  CaptureFd stdoutText(STDOUT_FILENO);
  logger::LogOutput("printed {}", 1);
  // The text is printed before Printf checks the level, so only the logged copy is filtered out.
  EXPECT_EQ(stdoutText.Finish(), "printed 1");
  EXPECT_THAT(out->lines, IsEmpty());
}

TEST_F(LoggerTest, LogOutputSurvivesClosedOrBrokenStdout) {
  logger::Init(out, "info");
  // Writing to a pipe without a reader would otherwise end the process with SIGPIPE before the
  // logged copy goes out.
  signal(SIGPIPE, SIG_IGN);  // as the service does
  // Pushes buffered test output to the real standard output while it is still open.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);

  close(STDOUT_FILENO);
  logger::LogOutput("closed");

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // pipe takes the lowest free descriptors, so the read end may itself be number 1. It has to be
  // closed before dup2, or this close would shut the new standard output.
  close(pipeFds[0]);
  dup2(pipeFds[1], STDOUT_FILENO);
  close(pipeFds[1]);
  logger::LogOutput("broken");

  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_THAT(messages(out->lines), ElementsAre("closed", "broken"));
}

// Lines from many threads, through a rotating file: none torn, none lost.
TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  constexpr int threads = 8, perThread = 1000;
  TempDir dir;
  std::string path = dir / "app.log";
  // Small enough to rotate a few times, large enough that no copy is deleted.
  logger::Init(logger::NewFileRotator(path, 400'000, std::chrono::hours(1)), "info");
  std::vector<std::thread> workers;
  const std::string padding(60, '=');
  for (int t = 0; t < threads; ++t) {
    // The thread number is copied because the loop variable changes; the padding may be a
    // reference because the threads are joined before it goes out of scope.
    workers.emplace_back([t, &padding] {
      for (int i = 0; i < perThread; ++i) {
        // Alternates the formatted and plain calls, which must give the same text; each number
        // sits between text operands, so no space is added.
        if (i % 2) {
          logger::Infof("thread {} line {} {}", t, i, padding);
        } else {
          logger::Info("thread ", t, " line ", i, " ", padding);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // Makes the logger drop the rotator before the files are read and the directory is removed.
  logger::ResetForTest();

  // The set shows that no message is missing, the count that none was written twice, and parse
  // that none is torn.
  std::set<std::string> seen;
  std::size_t lines = 0;
  for (std::string name : {path + ".4", path + ".3", path + ".2", path + ".1", path}) {
    auto text = ReadFile(name);
    // The number of rotations is not fixed, so a copy that does not exist is skipped.
    if (!text) continue;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      ++lines;
      // getline removes the newline that parse insists on, so it is put back.
      seen.insert(parse(line + "\n").message);
    }
  }
  EXPECT_TRUE(ReadFile(path + ".1")) << "expected at least one rotation";
  EXPECT_EQ(lines, std::size_t{threads * perThread});
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < perThread; ++i) {
      EXPECT_TRUE(seen.count(fmt::format("thread {} line {} {}", t, i, padding))) << t << " " << i;
    }
  }
}

}  // namespace
