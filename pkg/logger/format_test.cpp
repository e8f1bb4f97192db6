/*
 * Compares the formatters' output byte for byte with tables of expected strings. Tests whose
 * output carries a time pin the TZ variable first, since the stamp is written in local time; the
 * console formats show no time and skip that. The cases share one fixed instant, to which some add
 * a fraction. TZ belongs to the whole process, so these tests must not run alongside other threads
 * that read or change the environment.
 */
#include "pkg/logger/format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using namespace std::chrono;
using logger::Level;
using logger::detail::Entry;

// Sets TZ for the life of the object.
class ScopedTimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. tzset
  // then makes the C library take up the new zone.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Unsets TZ if it was absent before, since setting it to an empty string is not the same as
  // having none.
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty optional means TZ was not set at all.
  std::optional<std::string> old_;
};

// sys_days counts from midnight UTC, so this is 07:08:09 UTC whatever the local zone, with no
// fraction.
const system_clock::time_point someTime = sys_days{year{2024} / 3 / 5} + 7h + 8min + 9s;

// POSIX zone strings count westwards, so "<+0530>-5:30" lies east of UTC and prints +05:30. The
// last case starts at 00:30 UTC on 1 January and must step back over the day, month and year.
TEST(FormatTime, Rfc3339InLocalZone) {
  struct Case {
    const char* zone;
    // Adding 1ns converts to this type only where system_clock ticks in nanoseconds; a coarser
    // clock would not compile.
    system_clock::time_point time;
    const char* want;
  } cases[] = {
      {"UTC0", someTime, "2024-03-05T07:08:09Z"},
      {"UTC0", someTime + 1ns, "2024-03-05T07:08:09.000000001Z"},
      {"UTC0", someTime + 120ms, "2024-03-05T07:08:09.12Z"},
      {"UTC0", someTime + 999999999ns, "2024-03-05T07:08:09.999999999Z"},
      {"<+0530>-5:30", someTime, "2024-03-05T12:38:09+05:30"},
      {"<-0330>3:30", someTime + 5ms, "2024-03-05T03:38:09.005-03:30"},
      {"<-01>1", sys_days{year{2024} / 1 / 1} + 30min, "2023-12-31T23:30:00-01:00"},
  };
  for (const auto& c : cases) {
    // Lives for one iteration, so the former zone is back before the next case sets its own.
    ScopedTimeZone zone(c.zone);
    std::string got;
    logger::detail::AppendTime(got, c.time);
    EXPECT_EQ(got, c.want) << c.zone;
  }
}

TEST(FormatFileLine, Layout) {
  ScopedTimeZone zone("UTC0");
  // Has to match the instant given to each entry below, someTime plus 120 ms, in UTC.
  const std::string stamp = "2024-03-05T07:08:09.12Z";
  struct Case {
    const char* name;
    Level level;
    const char* message;
    const char* file;
    // Most cases take the direct path; the file name holding "%extends%" goes through placeholder
    // replacement. There the name loses the placeholder and the layout's own copy remains after
    // the colon.
    std::string want;
  } cases[] = {
      {"caller", Level::info, "hello", "/src/app.cpp", "[INFO] " + stamp + "  [/src/app.cpp:42]:  hello\n"},
      {"warn text", Level::warn, "w", "/src/app.cpp", "[WARNING] " + stamp + "  [/src/app.cpp:42]:  w\n"},
      {"error", Level::error, "e", "/a.cpp", "[ERROR] " + stamp + "  [/a.cpp:42]:  e\n"},
      {"debug", Level::debug, "d", "/a.cpp", "[DEBUG] " + stamp + "  [/a.cpp:42]:  d\n"},
      {"unknown level", static_cast<Level>(9), "u", "/a.cpp", "[UNKNOWN] " + stamp + "  [/a.cpp:42]:  u\n"},
      {"newline kept, empty line follows", Level::info, "v\n", "/a.cpp", "[INFO] " + stamp + "  [/a.cpp:42]:  v\n\n"},
      {"empty message", Level::info, "", "/a.cpp", "[INFO] " + stamp + "  [/a.cpp:42]:  \n"},
      {"no caller", Level::info, "hi", nullptr, "[INFO] " + stamp + "  :  hi\n"},
      {"placeholders in the message stay", Level::info, "%time% %levelname% %extends% [%filename%:%lineno%] %message%",
       "/a.cpp",
       "[INFO] " + stamp + "  [/a.cpp:42]:  %time% %levelname% %extends% [%filename%:%lineno%] %message%\n"},
      {"file name holding a placeholder", Level::info, "m", "/src/%extends%/a.cpp",
       "[INFO] " + stamp + "  [/src//a.cpp:42]: %extends% m\n"},
      {"placeholders stay without caller", Level::info, "[%filename%:%lineno%] %extends%", nullptr,
       "[INFO] " + stamp + "  :  [%filename%:%lineno%] %extends%\n"},
  };
  for (const auto& c : cases) {
    Entry entry{c.level, c.message, someTime + 120ms, c.file, 42};
    // Starts non-empty to show that the formatter replaces the buffer instead of appending to it.
    std::string got = "leftover from the previous line";
    logger::detail::FormatFileLine(got, entry);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Covers bare text, each short escape, the three hex widths and malformed UTF-8, where every byte
// is escaped by itself. In the no-break space case the literal is split before "b", because a hex
// escape would otherwise swallow that letter as another digit.
TEST(AppendValue, BareOrQuoted) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain-Value_1.2/3@x^y+z", "plain-Value_1.2/3@x^y+z"},
      {"two words", R"("two words")"},
      {"a=b:c", R"("a=b:c")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xC2\xA0" "b", R"("a\u00a0b")"},       // no-break space
      {"\xC2\x85", R"("\u0085")"},              // C1 control
      {"\xE2\x80\x8B", R"("\u200b")"},          // zero-width space (format)
      {"\xE2\x80\xA8", R"("\u2028")"},          // line separator
      {"\xEF\xBB\xBF", R"("\ufeff")"},          // byte-order mark
      {"\xEF\xBF\xBF", R"("\uffff")"},          // noncharacter
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xFF", R"("\xff")"},
      {"\xC0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xE2\x82", R"("\xe2\x82")"},                  // truncated
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    std::string got;
    logger::detail::AppendValue(got, c.in);
    EXPECT_EQ(got, c.want) << c.in;
  }
}

// Values with a space, colon or newline come out quoted, and the newline turns into a
// two-character escape, so the entry stays on one line. The debug case has no msg key because its
// message is empty.
TEST(FormatConsole, PlainVariant) {
  struct Case {
    Level level;
    const char* message;
    const char* want;
  } cases[] = {
      {Level::info, "cellwarden version: 1.0.0\n", "level=info msg=\"cellwarden version: 1.0.0\\n\"\n"},
      {Level::warn, "short", "level=warning msg=short\n"},
      {Level::error, "open /x.yaml: no such file", "level=error msg=\"open /x.yaml: no such file\"\n"},
      {Level::debug, "", "level=debug\n"},
  };
  for (const auto& c : cases) {
    // A caller position never shows on the console.
    Entry entry{c.level, c.message, someTime, "/src/app.cpp", 7};
    std::string got;
    logger::detail::FormatConsolePlain(got, entry);
    EXPECT_EQ(got, c.want) << c.message;
  }
}

TEST(FormatConsole, ColouredVariant) {
  // Repeats the formatter's 44 columns by hand, so both must change together. The count has to be
  // 44 or less, or the unsigned subtraction wraps round.
  auto padded = [](std::string text, std::size_t runes) { return text + std::string(44 - runes, ' '); };
  // Longer than the 44 columns, so no padding is expected, just the final space before the
  // newline.
  const std::string longMessage(50, 'x');
  struct Case {
    Level level;
    // Owns the text that the entry below merely views; the table outlives each entry.
    std::string message;
    std::string want;
  } cases[] = {
      {Level::info, "cellwarden version: 1.0.0\n",
       "\x1b[36mINFO\x1b[0m " + padded("cellwarden version: 1.0.0", 25) + " \n"},
      {Level::warn, "a\n\n", "\x1b[33mWARN\x1b[0m " + padded("a\n", 2) + " \n"},
      {Level::error, longMessage, "\x1b[31mERRO\x1b[0m " + longMessage + " \n"},
      {Level::debug, "caf\xC3\xA9", "\x1b[37mDEBU\x1b[0m " + padded("caf\xC3\xA9", 4) + " \n"},
      {Level::trace, "", "\x1b[37mTRAC\x1b[0m " + padded("", 0) + " \n"},
      {Level::panic, "p", "\x1b[31mPANI\x1b[0m " + padded("p", 1) + " \n"},
  };
  // The accented word is 5 bytes but 4 code points, so it gets 40 spaces; counting bytes would
  // give 39.
  for (const auto& c : cases) {
    Entry entry{c.level, c.message, someTime, nullptr, 0};
    std::string got;
    logger::detail::FormatConsoleColoured(got, entry);
    EXPECT_EQ(got, c.want) << c.message;
  }
}

}  // namespace
