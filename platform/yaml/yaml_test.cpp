/*
 * Exercises the YAML decoder through small records whose fields are bound to mapping keys. Most
 * tests follow one path: fill a record with known values, decode a text over it through a binding,
 * then compare both the whole error text and the resulting record, so a stray write shows up as
 * well as a wrong message. The shared helpers cover the default configuration, the strict or
 * lenient record and the stream fed through a pipe. Bindings hold raw pointers, so each record is
 * declared before its binding and stays in place until the decode is done.
 */
#include "platform/yaml/yaml.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using duration::Duration;

// Records shaped like the service's configuration.
struct LogConfig {
  std::string Level;
  std::string LogPath;
  std::string MaxSize;
  Duration MaxAge{};
};

// With Port initialised to 0 and MaxAge to an empty duration, CommonConfig{} is the all-zero
// record that a null document is expected to leave behind.
struct CommonConfig {
  LogConfig Logging;
  std::string Address;
  std::int64_t Port = 0;
  std::string MetricsPath;
};

struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

// Every value here differs from its zero value. That lets the tests tell a field that was left
// alone (port 8080) from one that was cleared (port 0).
CommonConfig defaults() {
  return {{"debug", "/var/log/exporter.log", "10MB", 168h}, "127.0.0.1", 8080, "/metrics"};
}

// The returned binding points into c and its clear function captures c by reference, so c must
// neither move nor die before the decode ends. The clear function assigns over c.Logging in place,
// which resets the whole section and leaves the four bound pointers valid. New fields of the
// record have to be added here too, or their keys are ignored as unknown.
yaml::Fields bind(CommonConfig& c) {
  return yaml::Fields("CommonConfig")
      .Map("log",
           yaml::Fields("LogConfig")
               .Text("level", &c.Logging.Level)
               .Text("log_path", &c.Logging.LogPath)
               .Text("max_size", &c.Logging.MaxSize)
               .Duration("max_age", &c.Logging.MaxAge),
           [&c] { c.Logging = {}; })
      .Text("address", &c.Address)
      .Int("port", &c.Port)
      .Text("metricsPath", &c.MetricsPath);
}

// Passes no clear function and has no nested record, so a null document would fall back to zeroing
// the two bound fields. The same lifetime rule holds as for the other overload: s must outlive the
// result.
yaml::Fields bind(Settings& s) {
  return yaml::Fields("Settings").Text("scrape_uri", &s.ScrapeUri).Bool("insecure", &s.Insecure);
}

// Decodes text over the defaults; returns the record and the error text.
std::pair<CommonConfig, std::string> decodeCommon(std::string_view text) {
  // The record is a local that the binding points into, and it is copied into the result only
  // after the decode. Callers therefore get a plain value with no binding attached.
  CommonConfig c = defaults();
  // The second lambda handles a null document by resetting the entire record. A stream with no
  // document at all must not reach it, which is how NullValues tells the two apart.
  auto err = yaml::Unmarshal(text, bind(c), [&c] { c = {}; });
  return {c, err.message()};
}

// EXPECT_EQ finds this and the overload below through the types' namespace. A field added to a
// record but not compared here would let a wrong decode pass unnoticed.
bool operator==(const LogConfig& a, const LogConfig& b) {
  return a.Level == b.Level && a.LogPath == b.LogPath && a.MaxSize == b.MaxSize && a.MaxAge == b.MaxAge;
}
bool operator==(const CommonConfig& a, const CommonConfig& b) {
  return a.Logging == b.Logging && a.Address == b.Address && a.Port == b.Port && a.MetricsPath == b.MetricsPath;
}

// GoogleTest looks up PrintTo by argument-dependent lookup, so it must sit in the same namespace
// as the record. Without it a failed comparison would show raw bytes rather than the values.
void PrintTo(const LogConfig& l, std::ostream* os) {
  *os << "{" << l.Level << ", " << l.LogPath << ", " << l.MaxSize << ", " << duration::Format(l.MaxAge) << "}";
}
void PrintTo(const CommonConfig& c, std::ostream* os) {
  PrintTo(c.Logging, os);
  *os << " " << c.Address << " " << c.Port << " " << c.MetricsPath;
}

// Adds the header and the indent for the first line only. A caller that expects several errors
// joins them itself with a newline and two spaces, as some rows of ListsMapsAndStrictRecords do.
std::string typeError(std::string line) { return "yaml: unmarshal errors:\n  " + line; }

// One field of every kind, each starting from a sentinel, so a case shows
// both what was written and that a refused value left the field alone.
struct Probe {
  std::string text = "unset";
  std::int64_t number = -1;
  // Starts as true, so the rows of the table below can only show false being written. The words
  // for true are checked from a false start in AllBooleanWords.
  bool flag = true;
  // Negative, like number, because 0 is a legitimate result both for a written 0 and for a null
  // value.
  Duration span = -1ns;
};

// Each document sets a single key, yet all four fields are compared afterwards. A row therefore
// also proves that the other three fields kept their sentinels.
TEST(Unmarshal, ScalarsPerFieldKind) {
  struct Case {
    std::string doc;
    Probe want;
    std::string err;  // the one type error line, or empty
  };
  // Each of these four helpers takes a fresh Probe and changes one field, giving the expected
  // record for a row that succeeds. Rows that must fail, or be refused, use unchanged instead.
  auto text = [](std::string v) { Probe p; p.text = std::move(v); return p; };
  auto number = [](std::int64_t v) { Probe p; p.number = v; return p; };
  auto flag = [](bool v) { Probe p; p.flag = v; return p; };
  auto span = [](Duration v) { Probe p; p.span = v; return p; };
  const Probe unchanged;
  // Some rows sit on an edge. 017 is octal, 1*8+7 = 15, while 08 has no octal reading and is
  // reported as !!str. 9223372036854775808 is one above INT64_MAX, so it is still an !!int but
  // does not fit, and its 19 digits are cut to seven in the message. Fractions are cut toward
  // zero, so -8080.9 gives -8080 and a duration of 1.9 gives 1ns. Quotes or a !!str tag turn a
  // number into text, which an integer field refuses.
  const Case cases[] = {
      // Text takes any scalar as written.
      {"text: 10", text("10"), ""},
      {"text: true", text("true"), ""},
      {"text: 0x10", text("0x10"), ""},
      {"text: 1.50", text("1.50"), ""},
      {"text: 2001-12-14", text("2001-12-14"), ""},
      {"text: \"quoted ~\"", text("quoted ~"), ""},
      {"text: '~'", text("~"), ""},
      {"text: |\n  a\n  b\n", text("a\nb\n"), ""},
      {"text: !!binary aGVsbG8=", text("hello"), ""},
      {"text: [a]", unchanged, "line 1: cannot unmarshal !!seq into string"},
      {"text: {a: 1}", unchanged, "line 1: cannot unmarshal !!map into string"},
      // Integers.
      {"int: 8080", number(8080), ""},
      {"int: 0x1F90", number(8080), ""},
      {"int: -0x10", number(-16), ""},
      {"int: 0o17", number(15), ""},
      {"int: 017", number(15), ""},
      {"int: 0b1010", number(10), ""},
      {"int: +1_000_000", number(1000000), ""},
      {"int: 0", number(0), ""},
      {"int: 8080.9", number(8080), ""},
      {"int: -8080.9", number(-8080), ""},
      {"int: 1e3", number(1000), ""},
      {"int: 9223372036854775807", number(INT64_MAX), ""},
      {"int: -9223372036854775808", number(INT64_MIN), ""},
      {"int: !!int \"12\"", number(12), ""},
      {"int: !!float 12", number(12), ""},
      {"int: \"8080\"", unchanged, "line 1: cannot unmarshal !!str `8080` into int64"},
      {"int: 9223372036854775808", unchanged, "line 1: cannot unmarshal !!int `9223372...` into int64"},
      {"int: 1e30", unchanged, "line 1: cannot unmarshal !!float `1e30` into int64"},
      {"int: .inf", unchanged, "line 1: cannot unmarshal !!float `.inf` into int64"},
      {"int: 08", unchanged, "line 1: cannot unmarshal !!str `08` into int64"},
      {"int: 1__", unchanged, "line 1: cannot unmarshal !!str `1__` into int64"},
      {"int: yes", unchanged, "line 1: cannot unmarshal !!bool `yes` into int64"},
      {"int: 2001-12-14", unchanged, "line 1: cannot unmarshal !!timestamp `2001-12-14` into int64"},
      {"int: !!str 10", unchanged, "line 1: cannot unmarshal !!str `10` into int64"},
      {"int: ! 10", unchanged, "line 1: cannot unmarshal !!str `10` into int64"},
      {"int: !port 10", unchanged, "line 1: cannot unmarshal !port `10` into int64"},
      // Booleans: the YAML 1.1 words, nothing else.
      {"bool: off", flag(false), ""},
      {"bool: !!bool \"no\"", flag(false), ""},
      {"bool: 1", unchanged, "line 1: cannot unmarshal !!int `1` into bool"},
      {"bool: \"true\"", unchanged, "line 1: cannot unmarshal !!str `true` into bool"},
      {"bool: tRUE", unchanged, "line 1: cannot unmarshal !!str `tRUE` into bool"},
      // Durations: text in the duration syntax, or plain nanoseconds.
      {"dur: 72h", span(72h), ""},
      {"dur: \"1h30m\"", span(90min), ""},
      {"dur: 3600", span(3600ns), ""},
      {"dur: 1.9", span(1ns), ""},
      {"dur: 0", span(0ns), ""},
      {"dur: 7d", unchanged, "line 1: cannot unmarshal !!str `7d` into duration"},
      {"dur: \"3600\"", unchanged, "line 1: cannot unmarshal !!str `3600` into duration"},
      {"dur: on", unchanged, "line 1: cannot unmarshal !!bool `on` into duration"},
      // Null is the zero value for every kind.
      {"text:", text(""), ""},
      {"int: ~", number(0), ""},
      {"bool: null", flag(false), ""},
      {"dur: NULL", span(0ns), ""},
      {"text: !!null x", text(""), ""},
  };
  for (const auto& c : cases) {
    // Probe and binding are rebuilt for each row. A shared Probe would carry one row's value into
    // the next and hide a field that was wrongly left alone.
    Probe p;
    auto fields = yaml::Fields("Probe")
                      .Text("text", &p.text)
                      .Int("int", &p.number)
                      .Bool("bool", &p.flag)
                      .Duration("dur", &p.span);
    auto err = yaml::Unmarshal(c.doc, fields);
    // A successful decode has an empty message, so the same comparison covers both outcomes. The
    // header is added only when the row expects an error.
    EXPECT_EQ(err.message(), c.err.empty() ? "" : typeError(c.err)) << c.doc;
    EXPECT_EQ(p.text, c.want.text) << c.doc;
    EXPECT_EQ(p.number, c.want.number) << c.doc;
    EXPECT_EQ(p.flag, c.want.flag) << c.doc;
    EXPECT_EQ(p.span, c.want.span) << c.doc;
  }
}

TEST(Unmarshal, AllBooleanWords) {
  for (std::string word : {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    // Insecure starts as false here and as true in the second loop, the opposite of what the words
    // mean. Each pass thus proves that the word was really written and not merely accepted.
    Settings s;
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the decode
    // succeeded.
    EXPECT_FALSE(yaml::Unmarshal("insecure: " + word, bind(s))) << word;
    EXPECT_TRUE(s.Insecure) << word;
  }
  for (std::string word : {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    Settings s{"", true};
    EXPECT_FALSE(yaml::Unmarshal("insecure: " + word, bind(s))) << word;
    EXPECT_FALSE(s.Insecure) << word;
  }
}

// Three bad values, one of them inside the nested section, are mixed with good ones. The errors
// must come in line order, 3, 4, 5, and level and metricsPath must apply although level stands
// before the first error and metricsPath after the last.
TEST(Unmarshal, TypeErrorsAreCollectedInFileOrderAndTheRestApplies) {
  auto [c, err] = decodeCommon(
      "log:\n"
      "  level: info\n"
      "  max_age: 7d\n"
      "address: [0.0.0.0]\n"
      "port: \"9400\"\n"
      "metricsPath: /m\n");
  EXPECT_EQ(err,
            "yaml: unmarshal errors:\n"
            "  line 3: cannot unmarshal !!str `7d` into duration\n"
            "  line 4: cannot unmarshal !!seq into string\n"
            "  line 5: cannot unmarshal !!str `9400` into int64");
  CommonConfig want = defaults();
  want.Logging.Level = "info";
  want.MetricsPath = "/m";
  EXPECT_EQ(c, want);
}

TEST(Unmarshal, TypeErrorShortensLongValues) {
  struct Case {
    std::string value;
    std::string shown;
  } cases[] = {
      {"abcdefghij", "abcdefghij"},    // 10 characters: whole
      {"abcdefghijk", "abcdefg..."},  // 11: cut to 7
      {"\"ääääääääääää\"", "äääääää..."},  // characters, not bytes
  };
  for (const auto& c : cases) {
    auto [_, err] = decodeCommon("\n\nport: " + c.value);
    EXPECT_EQ(err, typeError("line 3: cannot unmarshal !!str `" + c.shown + "` into int64")) << c.value;
  }
}

// The type at the end of each message is the name given to the Fields constructor, for the section
// as well as for the root. A mismatch at the root is an ordinary type error, not a syntax error,
// and leaves the defaults in place.
TEST(Unmarshal, SectionShapeMismatches) {
  struct Case {
    std::string doc;
    std::string err;
  } cases[] = {
      {"log: debug", "line 1: cannot unmarshal !!str `debug` into LogConfig"},
      {"log: [a, b]", "line 1: cannot unmarshal !!seq into LogConfig"},
      {"- port: 1", "line 1: cannot unmarshal !!seq into CommonConfig"},
      {"hello", "line 1: cannot unmarshal !!str `hello` into CommonConfig"},
      {"--- 42", "line 1: cannot unmarshal !!int `42` into CommonConfig"},
  };
  for (const auto& c : cases) {
    auto [cfg, err] = decodeCommon(c.doc);
    EXPECT_EQ(err, typeError(c.err)) << c.doc;
    EXPECT_EQ(cfg, defaults()) << c.doc;
  }
}

// Three situations must be kept apart. A key with a null value clears only its own field or
// section, a null document clears the whole record through the root's clear function, and a stream
// without a document changes nothing. A bare "---" already starts a document, so it counts as
// null, while a lone comment does not.
TEST(Unmarshal, NullValues) {
  CommonConfig emptyLog = defaults();
  emptyLog.Logging = {};
  CommonConfig emptyAddress = defaults();
  emptyAddress.Address = "";
  struct Case {
    std::string doc;
    CommonConfig want;
  } cases[] = {
      {"address:", emptyAddress},
      {"log:", emptyLog},
      {"log: ~", emptyLog},
      {"log:\nport: 8080", emptyLog},
      {"---\n", CommonConfig{}},
      {"--- # nothing\n...\n", CommonConfig{}},
      {"~\n", CommonConfig{}},
      {"null", CommonConfig{}},
      {"", defaults()},                     // no document at all
      {"# only a comment\n", defaults()},  // no document at all
  };
  for (const auto& c : cases) {
    auto [cfg, err] = decodeCommon(c.doc);
    EXPECT_EQ(err, "") << c.doc;
    EXPECT_EQ(cfg, c.want) << c.doc;
  }
}

// Neither the section nor the root gets a clear function here, so the fallback that zeroes bound
// fields is what runs. Only log_path is bound inside the section, which makes Level the witness
// that unbound fields are spared.
TEST(Unmarshal, NullWithoutClearZeroesBoundFields) {
  CommonConfig c = defaults();
  c.Logging.Level = "keep";
  auto fields = yaml::Fields("CommonConfig")
                    .Map("log", yaml::Fields("LogConfig").Text("log_path", &c.Logging.LogPath))
                    .Int("port", &c.Port);
  ASSERT_FALSE(yaml::Unmarshal("log: ~", fields));
  EXPECT_EQ(c.Logging.LogPath, "");
  EXPECT_EQ(c.Logging.Level, "keep");  // not bound, so not touched
  // Reuses the same binding for a second decode, which works because it still points at the live
  // record. Port goes from 8080 to 0 through the root fallback.
  ASSERT_FALSE(yaml::Unmarshal("~", fields));
  EXPECT_EQ(c.Port, 0);
}

// The rows show that a decode edits the record and does not rebuild it. Keys match by exact case,
// so Port and metricspath count as unknown. A repeated section is applied on top of the earlier
// one: level info, then max_size 1MB, then level warn ends as warn with 1MB, and log_path and
// max_age keep their defaults.
TEST(Unmarshal, KeysAppliedInPlace) {
  struct Case {
    std::string name;
    std::string doc;
    CommonConfig want;
  };
  CommonConfig partialLog = defaults();
  partialLog.Logging.Level = "info";
  CommonConfig port9400 = defaults();
  port9400.Port = 9400;
  CommonConfig twoLogs = defaults();
  twoLogs.Logging.Level = "warn";
  twoLogs.Logging.MaxSize = "1MB";
  CommonConfig full = {{"info", "/var/log/exporter.log", "20MB", 72h}, "0.0.0.0", 9400, "/metrics"};
  const Case cases[] = {
      {"one key", "port: 9400", port9400},
      {"partial section", "log:\n  level: info\n", partialLog},
      {"unknown keys", "metricspath: /x\nPort: 1\nextra: {a: [1]}\nlog: {Level: x, other: 1}\nport: 9400", port9400},
      {"later duplicate wins", "port: 1\nport: 9400", port9400},
      {"duplicate sections add up", "log: {level: info}\nlog: {max_size: 1MB}\nlog: {level: warn}", twoLogs},
      {"settings keys ignored", "scrape_uri: http://x\ninsecure: yes\nport: 9400", port9400},
      {"example file",
       "log:\n  level: info\n  log_path: /var/log/exporter.log\n  max_size: 20MB\n  max_age: 72h\n"
       "address: 0.0.0.0\nport: 9400\nmetricsPath: /metrics\ninsecure: false\n",
       full},
      {"first document only", "port: 9400\n---\nport: 1\n", port9400},
  };
  for (const auto& c : cases) {
    auto [cfg, err] = decodeCommon(c.doc);
    EXPECT_EQ(err, "") << c.name;
    EXPECT_EQ(cfg, c.want) << c.name;
  }
}

// Anchors are defined under keys the record does not bind, such as x or base. They cause no error
// because the record is lenient, yet their values remain available to aliases and merges.
TEST(Unmarshal, AnchorsAliasesAndMergeKeys) {
  struct Case {
    std::string name;
    std::string doc;
    LogConfig want;
    // Holds the default address, so that rows about the log section can leave it out and still
    // have it checked.
    std::string address = "127.0.0.1";
  };
  const LogConfig d = defaults().Logging;
  // In the explicit-keys row, base offers level, max_size and log_path, but the section sets
  // max_size before the merge and log_path after it. Only level is taken from base, giving info,
  // /own and 2MB. With [*a, *b], level is taken from a, the first in the list, and b only supplies
  // max_size, which a lacks.
  const Case cases[] = {
      {"alias as value", "x: &lvl warn\nlog: {level: *lvl}\naddress: *lvl", {"warn", d.LogPath, d.MaxSize, d.MaxAge}, "warn"},
      {"alias as section", "base: &b {level: info, max_age: 1h}\nlog: *b", {"info", d.LogPath, d.MaxSize, 1h}},
      {"explicit keys win, before or after the merge",
       "base: &b {level: info, max_size: 1MB, log_path: /b}\n"
       "log:\n  max_size: 2MB\n  <<: *b\n  log_path: /own\n",
       {"info", "/own", "2MB", d.MaxAge}},
      {"earlier merged mapping wins",
       "a: &a {level: a}\nb: &b {level: b, max_size: b}\nlog: {<<: [*a, *b]}",
       {"a", d.LogPath, "b", d.MaxAge}},
      {"merges nest",
       "a: &a {level: a, max_size: a}\nb: &b {<<: *a, level: b}\nlog: {<<: *b}",
       {"b", d.LogPath, "a", d.MaxAge}},
      {"merge at the top level", "base: &b {address: 0.0.0.0}\n<<: *b\n", d, "0.0.0.0"},
      {"re-anchored name refers to the latest", "a: &x one\nb: &x two\naddress: *x", d, "two"},
  };
  for (const auto& c : cases) {
    auto [cfg, err] = decodeCommon(c.doc);
    EXPECT_EQ(err, "") << c.name;
    EXPECT_EQ(cfg.Logging, c.want) << c.name;
    EXPECT_EQ(cfg.Address, c.address) << c.name;
  }
}

TEST(Unmarshal, MergedValuesAreTypeChecked) {
  auto [cfg, err] = decodeCommon(
      "base: &b\n"
      "  max_age: forever\n"
      "  level: info\n"
      "log:\n"
      "  <<: [*b, 5]\n");
  EXPECT_EQ(err,
            "yaml: unmarshal errors:\n"
            "  line 5: map merge requires map or sequence of maps as the value\n"
            "  line 2: cannot unmarshal !!str `forever` into duration");
  EXPECT_EQ(cfg.Logging.Level, "info");
  EXPECT_EQ(cfg.Logging.MaxAge, 168h);
}

// Every document begins with a valid port: 9400. If values were written while parsing, that port
// would replace 8080 before the error was met, and the comparison with the defaults would fail.
TEST(Unmarshal, DocumentErrorsApplyNothing) {
  struct Case {
    std::string name;
    std::string doc;
    std::string err;
  } cases[] = {
      {"tab indentation", "port: 9400\nlog:\n\tlevel: info\n", "yaml: line 3: found character that cannot start any token"},
      {"unclosed quote", "port: 9400\naddress: \"127.0.0.1\nmetricsPath: /x\n",
       "yaml: line 2: found unexpected end of stream"},
      {"key without colon", "port: 9400\naddress\nmetricsPath: /x\n", "yaml: line 2: could not find expected ':'"},
      {"bad indentation", "port: 9400\nlog:\n  level: info\n bad\n", "yaml: line 4: did not find expected key"},
      {"unknown anchor", "port: 9400\naddress: *nowhere\n", "yaml: line 2: unknown anchor 'nowhere' referenced"},
      {"self reference", "port: 9400\nx: &a [1, *a]\n", "yaml: line 2: anchor 'a' value contains itself"},
      {"invalid UTF-8", "port: 9400\naddress: \xff\n", "yaml: invalid leading UTF-8 octet"},
      {"control character", "port: 9400\naddress: a\x01\n", "yaml: control characters are not allowed"},
  };
  for (const auto& c : cases) {
    auto [cfg, err] = decodeCommon(c.doc);
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(cfg, defaults()) << c.name;
  }
}

// Writes text into a pipe from another thread and returns the reading end.
struct Pipe {
  explicit Pipe(std::string text) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    readEnd = fds[0];
    // The text is written from a second thread because a pipe holds a limited amount. Writing a
    // longer text on the test's own thread would block before anyone had begun to read. The thread
    // takes over the text and the writing end.
    writer = std::thread([fd = fds[1], text = std::move(text)] {
      std::size_t done = 0;
      while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        // write may accept only part of the data, so the loop continues from the count reached so
        // far.
        done += static_cast<std::size_t>(n);
      }
      // Closing the writing end is what lets the reader see the end of the stream. Without it a
      // decode of an empty text would wait forever instead of returning "EOF".
      close(fd);
    });
  }
  // DecodeFirst leaves the descriptor open, so the reading end is closed here. The thread has to
  // be joined as well, since destroying a std::thread that is still joinable terminates the
  // program.
  ~Pipe() {
    close(readEnd);
    writer.join();
  }
  int readEnd;
  std::thread writer;
};

// The second document would turn Insecure off again, so finding it true proves that reading
// stopped being applied at the "---" line.
TEST(DecodeFirst, ReadsTheFirstDocumentOfAStream) {
  Pipe p("scrape_uri: http://localhost\ninsecure: on\n---\ninsecure: off\n");
  Settings s;
  EXPECT_FALSE(yaml::DecodeFirst(p.readEnd, "settings.yaml", bind(s)));
  EXPECT_EQ(s.ScrapeUri, "http://localhost");
  EXPECT_TRUE(s.Insecure);
}

// The two entry points differ on purpose for the same bytes: the stream decode reports "EOF",
// while the decode from memory succeeds. Both must leave ScrapeUri as "keep".
TEST(DecodeFirst, StreamWithoutDocumentIsEOF) {
  for (std::string text : {"", "# comments\n# only\n"}) {
    Pipe p(text);
    Settings s{"keep", true};
    EXPECT_EQ(yaml::DecodeFirst(p.readEnd, "settings.yaml", bind(s)).message(), "EOF") << text;
    EXPECT_EQ(s.ScrapeUri, "keep");
    // The whole-input read of the same bytes succeeds without a change.
    EXPECT_FALSE(yaml::Unmarshal(text, bind(s))) << text;
  }
}

TEST(DecodeFirst, ReadFailureIsAnInputError) {
  // A directory can be opened for reading, but read on it fails, which gives a dependable read
  // error without special files. The name passed to DecodeFirst below is used for the message only
  // and need not match what was opened.
  int fd = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  Settings s;
  EXPECT_EQ(yaml::DecodeFirst(fd, "/etc/cfg", bind(s)).message(), "yaml: input error: read /etc/cfg: is a directory");
  close(fd);
}

TEST(DecodeFirst, SyntaxAndTypeErrorsAsInUnmarshal) {
  {
    Pipe p("insecure: yes\nscrape_uri: 'x\n");
    Settings s;
    EXPECT_EQ(yaml::DecodeFirst(p.readEnd, "f", bind(s)).message(), "yaml: line 2: found unexpected end of stream");
    EXPECT_FALSE(s.Insecure);
  }
  {
    Pipe p("insecure: 1\nscrape_uri: x\n");
    Settings s;
    EXPECT_EQ(yaml::DecodeFirst(p.readEnd, "f", bind(s)).message(),
              typeError("line 1: cannot unmarshal !!int `1` into bool"));
    EXPECT_EQ(s.ScrapeUri, "x");
  }
}

// Hostile documents end in an error or a bounded decode (a runaway one
// trips the test's time limit).
class Hostile : public ::testing::Test {
 protected:
  // Sets no limit itself and only forwards to decodeCommon. A decode that never ends is noticed by
  // the time limit of the test run, not by an assertion.
  std::pair<CommonConfig, std::string> decodeBounded(const std::string& doc) { return decodeCommon(doc); }
};

// The classic billion laughs, nine levels of nine references.
std::string laughs(const std::string& use) {
  std::string doc = "l0: &l0 [lol]\n";
  for (int i = 1; i <= 9; i++) {
    doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 9; j++) doc += (j ? ", *l" : "*l") + std::to_string(i - 1);
    doc += "]\n";
  }
  return doc + use;
}

// The keys l0 to l9 are not bound, so their values need never be expanded for the port to be
// applied.
TEST_F(Hostile, AliasBombInUnusedKeysIsHarmless) {
  auto [cfg, err] = decodeBounded(laughs("port: 9400\n"));
  EXPECT_EQ(err, "");
  EXPECT_EQ(cfg.Port, 9400);
}

TEST_F(Hostile, AliasBombInAFieldIsATypeError) {
  auto [cfg, err] = decodeBounded(laughs("address: *l9\n"));
  EXPECT_EQ(err, typeError("line 11: cannot unmarshal !!seq into string"));
}

// Each of the 30 levels merges the previous one nine times, so following every path would mean
// 9^30 visits. Only m0 holds a real key, and it must still arrive through all the levels as level:
// deep.
TEST_F(Hostile, MergeBombIsLinear) {
  std::string doc = "m0: &m0 {level: deep}\n";
  for (int i = 1; i <= 30; i++) {
    doc += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [";
    for (int j = 0; j < 9; j++) doc += (j ? ", *m" : "*m") + std::to_string(i - 1);
    doc += "]}\n";
  }
  auto [cfg, err] = decodeBounded(doc + "log: {<<: *m30}\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(cfg.Logging.Level, "deep");
}

// Here no single value is large once expanded, but the total is: a mapping of 20001 keys used by
// 20000 repeated log sections comes to about 400 million keys. Repeated sections are legal in a
// lenient record, so only a limit on aliasing can stop this. The port must stay 8080, which shows
// the refusal comes before any write.
TEST_F(Hostile, RepeatedLargeAliasIsRefusedBeforeAnythingApplies) {
  std::string doc = "port: 9400\nbig: &big {";
  for (int i = 0; i < 20000; i++) doc += "k" + std::to_string(i) + ": v, ";
  doc += "level: x}\n";
  for (int i = 0; i < 20000; i++) doc += "log: *big\n";
  auto [cfg, err] = decodeBounded(doc);
  EXPECT_EQ(err, "yaml: document contains excessive aliasing");
  EXPECT_EQ(cfg, defaults());
}

TEST_F(Hostile, DeepNestingIsBounded) {
  // Compact block sequences nest only at the start of the document.
  for (auto [start, open] : {std::pair{"port: 9400\nx: ", "["}, {"port: 9400\nx: ", "{a: "}, {"", "- "}}) {
    std::string doc = start;
    for (int i = 0; i < 20000; i++) doc += open;
    auto [cfg, err] = decodeBounded(doc);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // message begins with this prefix. The line number and the wording after it are left open.
    EXPECT_EQ(err.rfind("yaml: line ", 0), 0u) << open << ": " << err.substr(0, 80);
    EXPECT_EQ(cfg, defaults()) << open;
  }
  // The top mapping is the first of the 64 levels allowed.
  struct Case {
    int sequences;
    std::string wantErr;
  } cases[] = {{63, ""}, {64, "yaml: line 1: exceeded max depth of 64"}};
  // With 63 sequences plus the top mapping the depth is exactly 64 and passes. One more makes 65
  // and is refused.
  for (const auto& c : cases) {
    std::string doc = "x: " + std::string(c.sequences, '[') + std::string(c.sequences, ']') + "\nport: 9400\n";
    EXPECT_EQ(decodeBounded(doc).second, c.wantErr) << c.sequences;
  }
}

TEST_F(Hostile, HugeScalars) {
  // 4 << 20 is 4194304 bytes. Used twice it stays well under the limit of 16777216, so the
  // document is decoded, and the error for port must still show just seven characters of the
  // value.
  std::string big(4 << 20, 'a');
  auto [cfg, err] = decodeBounded("address: " + big + "\nport: " + big + "\n");
  EXPECT_EQ(err, typeError("line 2: cannot unmarshal !!str `aaaaaaa...` into int64"));
  EXPECT_EQ(cfg.Address.size(), big.size());

  // 17 << 20 is 17825792 bytes, above the limit, so the whole document is refused and address
  // keeps its default.
  std::string tooBig(17 << 20, 'a');
  auto [cfg2, err2] = decodeBounded("address: " + tooBig + "\n");
  EXPECT_EQ(err2, "yaml: document is larger than 16777216 bytes");
  EXPECT_EQ(cfg2, defaults());
}

TEST_F(Hostile, BinaryGarbageFails) {
  // The seed is fixed and the output of std::mt19937 is defined by the standard, so each run sees
  // the same 50 documents and a failure can be repeated.
  std::mt19937 random(42);
  for (int i = 0; i < 50; i++) {
    std::string doc(4096, '\0');
    for (auto& ch : doc) ch = static_cast<char>(random());
    auto [cfg, err] = decodeBounded(doc);
    EXPECT_EQ(err.rfind("yaml: ", 0), 0u) << err;
    EXPECT_EQ(cfg, defaults());
  }
}

// Lists and string maps, in a strict record and in a lenient one.
struct Guarded {
  std::string name = "unset";
  std::vector<std::string> items{"unset"};
  std::vector<std::pair<std::string, std::string>> pairs{{"unset", "unset"}};
  std::string innerName = "unset";
};

std::pair<Guarded, std::string> decodeGuarded(std::string_view text, bool strict) {
  Guarded g;
  // The chained calls return a reference to a temporary, and auto copies it into a real object.
  // Declared as auto&, inner and root would refer to something already destroyed.
  auto inner = yaml::Fields("Inner").Text("name", &g.innerName);
  auto root = yaml::Fields("Guarded").Text("name", &g.name).TextList("items", &g.items).TextMap("pairs", &g.pairs);
  if (strict) {
    // Strictness belongs to one record and is not passed down, so both are set. It must happen
    // before inner is moved into root below.
    inner.Strict();
    root.Strict();
  }
  root.Map("inner", std::move(inner));
  auto err = yaml::Unmarshal(text, root);
  return {g, err.message()};
}

// The same kinds of input run through a strict and a lenient record. Strict rows add the path of
// the key to type errors, such as inner.name or pairs.a, and report unknown and repeated keys.
TEST(Unmarshal, ListsMapsAndStrictRecords) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  using Items = std::vector<std::string>;
  struct Case {
    std::string doc;
    bool strict;
    Items items;
    Pairs pairs;
    std::string err;  // the type error lines, or empty
  };
  const Items unsetItems{"unset"};
  const Pairs unsetPairs{{"unset", "unset"}};
  // An item or value that is no scalar leaves an empty string in its place, so [a, [b]] becomes
  // "a" and "" along with an error. A strict map keeps the first of two repeated values (a is 1),
  // where a lenient one keeps the last (a is 2). A key that is itself a list cannot name a pair,
  // so that pair is left out.
  const Case cases[] = {
      {"items: [a, 1, true]", false, {"a", "1", "true"}, unsetPairs, ""},
      {"items: []", true, {}, unsetPairs, ""},
      {"items: ~", true, {}, unsetPairs, ""},
      {"items: a", false, unsetItems, unsetPairs, "line 1: cannot unmarshal !!str `a` into []string"},
      {"items: [a, [b]]", true, {"a", ""}, unsetPairs,
       "line 1: cannot unmarshal !!seq into string (key items)"},
      {"pairs: {b: 2, a: 1}", true, unsetItems, {{"b", "2"}, {"a", "1"}}, ""},
      {"pairs: ~", false, unsetItems, {}, ""},
      {"pairs: [a]", true, unsetItems, unsetPairs, "line 1: cannot unmarshal !!seq into map[string]string (key pairs)"},
      {"pairs: {a: [x]}", true, unsetItems, {{"a", ""}},
       "line 1: cannot unmarshal !!seq into string (key pairs.a)"},
      // A repeated key keeps its last value, unless the record is strict.
      {"pairs: {a: 1, a: 2}", false, unsetItems, {{"a", "2"}}, ""},
      {"pairs: {a: 1, a: 2}", true, unsetItems, {{"a", "1"}}, "line 1: key \"a\" already set in map"},
      {"pairs: {[k]: 1}", false, unsetItems, {}, "line 1: cannot unmarshal !!seq into a string key"},
      // Unknown and repeated keys: ignored when lenient, errors when strict,
      // also in nested records and through merge keys.
      {"nmae: x\ninner: {nmae: y}", false, unsetItems, unsetPairs, ""},
      {"nmae: x\ninner: {nmae: y}", true, unsetItems, unsetPairs,
       "line 1: field nmae not found in type Guarded\n  line 2: field nmae not found in type Inner"},
      {"name: x\nname: y", true, unsetItems, unsetPairs, "line 2: key \"name\" already set in map"},
      {"base: &b {nmae: x}\n", true, unsetItems, unsetPairs, "line 1: field base not found in type Guarded"},
      {"inner:\n  <<: {nmae: x}\n", true, unsetItems, unsetPairs, "line 2: field nmae not found in type Inner"},
      {"inner: {name: [x]}", true, unsetItems, unsetPairs,
       "line 1: cannot unmarshal !!seq into string (key inner.name)"},
      {"inner: {name: [x]}", false, unsetItems, unsetPairs, "line 1: cannot unmarshal !!seq into string"},
  };
  for (const auto& c : cases) {
    auto [g, err] = decodeGuarded(c.doc, c.strict);
    EXPECT_EQ(g.items, c.items) << c.doc;
    EXPECT_EQ(g.pairs, c.pairs) << c.doc;
    EXPECT_EQ(err, c.err.empty() ? "" : typeError(c.err)) << c.doc << " strict=" << c.strict;
  }
}

// A check runs after the value has been converted, and a null counts as a converted 0. That is why
// count: ~ is refused with "0 refused" and the field stays at 7. The nested list item becomes ""
// without being checked, since otherwise a second line with a refusal would appear.
TEST(Unmarshal, CheckedValuesKeepTheFieldOnRefusal) {
  struct Case {
    std::string doc;
    std::vector<std::string> items;
    std::int64_t count;
    std::string err;  // the error lines, or empty
  };
  const std::vector<std::string> unset{"unset"};
  const Case cases[] = {
      {"items: [a1, a2]\ncount: 3", {"a1", "a2"}, 3, ""},
      {"items: []\ncount: 0x10", {}, 16, ""},
      // One refused item keeps the whole list; the other key still applies.
      {"items:\n  - a1\n  - b\n  - c\ncount: 2", unset, 2, "line 3: b refused\n  line 4: c refused"},
      {"count: -1\nitems: [a]", {"a"}, 7, "line 1: -1 refused"},
      {"count: ~", unset, 7, "line 1: 0 refused"},
      // A type error is told once, never also as a refusal.
      {"items: [a, [b]]", {"a", ""}, 7, "line 1: cannot unmarshal !!seq into string"},
      {"count: x", unset, 7, "line 1: cannot unmarshal !!str `x` into int64"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> items = unset;
    std::int64_t count = 7;
    auto fields = yaml::Fields("Checked")
                      .TextList("items", &items,
                                [](std::string_view item) {
                                  // An empty result accepts the item. Any other text becomes the
                                  // error line, with the decoder putting the line number in front
                                  // of it.
                                  return item.starts_with("a") ? std::string() : std::string(item) + " refused";
                                })
                      .Int("count", &count, [](std::int64_t n) {
                        return n > 0 ? std::string() : std::to_string(n) + " refused";
                      });
    auto err = yaml::Unmarshal(c.doc, fields);
    EXPECT_EQ(items, c.items) << c.doc;
    EXPECT_EQ(count, c.count) << c.doc;
    EXPECT_EQ(err.message(), c.err.empty() ? "" : "yaml: unmarshal errors:\n  " + c.err) << c.doc;
  }
}

TEST(Unmarshal, ListDroppingRefusedKeepsTheOtherItemsAndNamesTheLines) {
  struct Case {
    std::string doc;
    std::vector<std::string> items;
    std::vector<std::uint32_t> dropped;
    std::string err;  // the error lines, or empty
  };
  const std::vector<std::string> unset{"unset"};
  const Case cases[] = {
      {"items: [a1, a2]", {"a1", "a2"}, {}, ""},
      {"items:\n  - b\n  - a1\n  - c\n  - a2", {"a1", "a2"}, {2, 4}, "line 2: b refused\n  line 4: c refused"},
      {"items: [b]", {}, {1}, "line 1: b refused"},
      // An item that is no scalar is dropped too, and told only as a type error.
      {"items:\n  - [a3]\n  - a1", {"a1"}, {2}, "line 2: cannot unmarshal !!seq into string"},
      // A value that is no list keeps the field as it was, and names its line.
      {"\nitems: a1", unset, {2}, "line 2: cannot unmarshal !!str `a1` into []string"},
      {"items: ~", {}, {}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> items = unset;
    // Declared anew for each row, because the decoder adds to this list and lines from earlier
    // rows would otherwise pile up.
    std::vector<std::uint32_t> dropped;
    auto fields = yaml::Fields("Checked").TextListDroppingRefused(
        "items", &items,
        [](std::string_view item) { return item.starts_with("a") ? std::string() : std::string(item) + " refused"; },
        &dropped);
    auto err = yaml::Unmarshal(c.doc, fields);
    EXPECT_EQ(items, c.items) << c.doc;
    EXPECT_EQ(dropped, c.dropped) << c.doc;
    EXPECT_EQ(err.message(), c.err.empty() ? "" : "yaml: unmarshal errors:\n  " + c.err) << c.doc;
  }
}

}  // namespace

TEST(KeyRecorder, ListsTheKeysOfEveryDecodeWhileItLives) {
  std::string text;
  std::int64_t number = 0;
  // Builds a fresh binding on each call, so the decode inside the scope and the one after it use
  // separate Fields objects with the same keys.
  auto fields = [&] {
    return yaml::Fields("Record").Text("name", &text).Map("inner", yaml::Fields("Inner").Int("count", &number));
  };
  {
    // The inner scope ends this recorder before the next one is created, as only one may live at a
    // time.
    yaml::KeyRecorder recorder;
    (void)yaml::Unmarshal("", fields());
    (void)yaml::Unmarshal("", yaml::Fields("Other").Bool("flag", nullptr));
    // The keys are recorded although the documents are empty, so they come from the bindings and
    // not from the input. The null pointer bound to flag is never written for the same reason. A
    // section contributes only its inner keys, as inner.count, and not its own name.
    EXPECT_EQ(recorder.keys(), (std::set<std::string>{"flag", "inner.count", "name"}));
  }
  yaml::KeyRecorder later;
  (void)yaml::Unmarshal("name: x\n", fields());
  // The missing flag shows that a new recorder starts empty and takes nothing over from the
  // earlier one.
  EXPECT_EQ(later.keys(), (std::set<std::string>{"inner.count", "name"}));
}
