/*
 * Checks the parsers of kernel cgroup text, and the collector that turns a cgroup tree into
 * metrics, against small trees built in temporary folders. The parser tests run tables of text,
 * expected value and expected error text. The collector tests write files, run one or more scrapes
 * while capturing standard output, and compare the samples, the printed lines and the warnings
 * exactly. Many of them reuse one collector over several scrapes, because it remembers the layout
 * and the failures it has told; the order of scrapes and file changes inside a test therefore
 * matters.
 */
#include "internal/metrics/cgroups.h"
#include "internal/metrics/cgroup_tree.h"
#include "internal/metrics/line_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

namespace {

namespace fs = std::filesystem;

// A folder of its own for each object, removed with everything in it by the destructor. The case
// tables hold it by reference: a copy would share the path and remove the folder as soon as the
// copy went away.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/cgroup-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Creates the parent folders too, so writing "cpu/capped/cpu.stat" also makes the cgroup folder.
  // An existing file is replaced. Binary mode keeps "\r\n" as given, and the stream is a temporary
  // that closes at the end of its statement, so the content can be read as soon as this returns.
  std::string write(const std::string& relative, const std::string& content) const {
    fs::path p = fs::path(path_) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::string path_;
};

TEST(ReadUintFromFile, FirstLineOnly) {
  // The table sits on the edges. 18446744073709551615 is the largest 64-bit count and one more is
  // out of range, but a trailing "x" makes even a longer number a syntax error. An empty file
  // reads as 0, while an empty first line is an error. A line of 65535 digits plus its line feed
  // is still read; one of 70000 is not.
  struct Case {
    std::string content;
    std::uint64_t want;
    std::string errorPart;  // empty: no error
  } cases[] = {
      {"", 0, ""},
      {"12345678900\n", 12345678900, ""},
      {"18446744073709551615", 18446744073709551615u, ""},
      {"42\r\n", 42, ""},
      {"1048576\n999\n", 1048576, ""},
      {std::string(65534, '0') + "7\n", 7, ""},
      {"9999999999999999999\n", 9999999999999999999u, ""},
      {"18446744073709551616\n", 0, "parsing \"18446744073709551616\": value out of range"},
      {"99999999999999999999x\n", 0, "parsing \"99999999999999999999x\": invalid syntax"},
      {"-5\n", 0, "parsing \"-5\": invalid syntax"},
      {" 5\n", 0, "invalid syntax"},
      {"\n5\n", 0, "parsing \"\": invalid syntax"},
      {"12x", 0, "invalid syntax"},
      {std::string(70000, '1'), 0, "line too long"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.write("value", c.content);
    auto [value, err] = metrics::readUintFromFile(path);
    if (c.errorPart.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(value, c.want);
    } else {
      // Stops the test if no error came, and prints at most 40 characters of the content, since
      // one case holds 70000.
      ASSERT_TRUE(err) << c.content.substr(0, 40);
      EXPECT_NE(err.message().find(c.errorPart), std::string::npos) << err.message();
      // Every other error in the table comes from parsing and must carry the parse prefix with the
      // path; the length error is only checked for its own words.
      if (c.errorPart != "line too long") {
        // rfind with position 0 can match at index 0 alone, which makes it a test for how the
        // message starts.
        EXPECT_EQ(err.message().rfind("failed to parse uint from " + path + ": ", 0), 0u);
      }
    }
  }
}

TEST(ReadUintFromFile, OpenErrorNamesPathAndReason) {
  // The value must be 0 beside an error, and the reason is expected in lower case, without the
  // capital that strerror gives.
  auto [value, err] = metrics::readUintFromFile("/nonexistent/cpuacct.usage");
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(err.message(), "open /nonexistent/cpuacct.usage: no such file or directory");
}

TEST(ReadUintFromFile, ReadErrorIsAFailure) {
  TempDir dir;
  // A folder can be opened for reading but not read, so this gets past the open and fails in the
  // read itself.
  fs::create_directories(dir.path() + "/d");
  auto [value, err] = metrics::readUintFromFile(dir.path() + "/d");
  EXPECT_EQ(err.message(), "read " + dir.path() + "/d: is a directory");
}

TEST(ParseBlkIOLine, OnlyThreeFieldLinesWithACount) {
  // Fields are split at runs of blanks: space, tab, vertical tab, form feed and carriage return,
  // with blanks at either end ignored. Exactly three fields must remain and the last must be a
  // plain count, so "8:0 Read 1 extra" and "Total 123" both fail. In the high-byte case 0x89
  // differs from a tab, 0x09, only in its top bit, and 0xA0 from a space in the same way; both
  // must stay part of the operation.
  struct Case {
    std::string line;
    bool ok;
    std::string device, operation;
    std::uint64_t bytes;
  } cases[] = {
      {"8:0 Read 4096", true, "8:0", "Read", 4096},
      {"8:0  Read\t7", true, "8:0", "Read", 7},
      {"  253:0 Total 0  ", true, "253:0", "Total", 0},
      {"8:0\vRead\f7\r", true, "8:0", "Read", 7},
      // Long fields, ended by each blank; bytes above 0x7F that share a
      // blank's low bits are no blank.
      {"253:1234567\vWrite_operation\f12345678901\r", true, "253:1234567", "Write_operation", 12345678901},
      {"8:0 \x89\xa0Read\x8d\x8a 7", true, "8:0", "\x89\xa0Read\x8d\x8a", 7},
      {"259:65535\tDiscard\r1234567890123456789", true, "259:65535", "Discard", 1234567890123456789},
      {"12345678:9 Sync 1\t2", false, "", "", 0},
      {"Total 123", false, "", "", 0},
      {"8:0 Read 12x", false, "", "", 0},
      {"8:0 Read 1 extra", false, "", "", 0},
      {"8:0 Read -1", false, "", "", 0},
      {"", false, "", "", 0},
  };
  for (const auto& c : cases) {
    auto parsed = metrics::parseBlkIOLine(c.line);
    // An assertion that ends the test, because the checks below dereference the result and need it
    // to hold a value.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->device, c.device);
    EXPECT_EQ(parsed->operation, c.operation);
    EXPECT_EQ(parsed->bytes, c.bytes);
  }
}

TEST(ParseCPUStat, UsageUsecFromKeyValueLines) {
  // A line counts only if it is exactly the key and one value: "usage_usec 7 extra" is passed over
  // and the 8 on the next line is taken, and "usage_usec_total" does not match. Once a line has
  // that shape its value decides, so "-1" is an error and not a reason to look further. Of two
  // good lines the first wins.
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t want;
    std::string error;  // empty: no error
  } cases[] = {
      {"kernel 6.1", "usage_usec 1053524000\nuser_usec 841844000\nsystem_usec 211680000\nnr_periods 0\n", 1053524000, ""},
      {"after other keys, no last line feed", "user_usec 1\nusage_usec 5", 5, ""},
      {"garbage lines skipped", "garbage\n\nusage_usec 7 extra\nusage_usec\t8\r\n", 8, ""},
      {"first of two wins", "usage_usec 1\nusage_usec 2\n", 1, ""},
      {"largest count", "usage_usec 18446744073709551615\n", 18446744073709551615u, ""},
      {"absent", "user_usec 1\nusage_usec_total 3\n", 0, "no usage_usec"},
      {"empty file", "", 0, "no usage_usec"},
      {"negative", "usage_usec -1\n", 0, "usage_usec: parsing \"-1\": invalid syntax"},
      {"beyond 64 bits", "usage_usec 18446744073709551616\n", 0,
       "usage_usec: parsing \"18446744073709551616\": value out of range"},
  };
  for (const auto& c : cases) {
    auto [value, err] = metrics::parseCPUStat(c.text);
    EXPECT_EQ(err.message(), c.error) << c.name;
    // An error must leave the value at 0, so that a caller cannot mistake a partly parsed number
    // for a reading.
    EXPECT_EQ(value, c.error.empty() ? c.want : 0u) << c.name;
  }
}

TEST(ParseMemoryStat, AnonAndFileBothNeeded) {
  // The two keys may come in either order and must match as whole words, so "active_anon" and
  // "file_mapped" do not stand in for them. A key without a value counts as absent, and when both
  // are absent anon is the one named. On an error both numbers are 0, even where one had parsed:
  // "anon 1" followed by "file 2x" gives 0 and 0.
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t anon, file;
    std::string error;
  } cases[] = {
      {"kernel order", "anon 4096\nfile 8192\nkernel 1\nanon_thp 0\n", 4096, 8192, ""},
      {"reversed, similar keys between", "file_mapped 9\nfile 2\nanon_thp 9\nactive_anon 9\nanon 1", 1, 2, ""},
      {"no anon", "file 2\n", 0, 0, "no anon"},
      {"no file", "anon 1\nfile_dirty 2\n", 0, 0, "no file"},
      {"neither", "", 0, 0, "no anon"},
      {"anon without a value", "anon\nfile 2\n", 0, 0, "no anon"},
      {"bad file", "anon 1\nfile 2x\n", 0, 0, "file: parsing \"2x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [stat, err] = metrics::parseMemoryStat(c.text);
    EXPECT_EQ(err.message(), c.error) << c.name;
    EXPECT_EQ(stat.anon, c.anon) << c.name;
    EXPECT_EQ(stat.file, c.file) << c.name;
  }
}

TEST(ParseCPUThrottling, ThreeKeysOrNoneAtAll) {
  // Two outcomes have no value and must be kept apart. With none of the three keys there is no
  // error either, as for a cgroup without the cpu controller; with some of them but not all, the
  // missing key is named as an error.
  struct Case {
    const char* name;
    std::string text;
    // The name of the time key differs by layout: throttled_usec counts microseconds,
    // throttled_time nanoseconds. The parser hands back the number in the file's own unit, 451000
    // or 1500000000, and the conversion to seconds is seen only in the collector's samples.
    std::string_view timeKey;
    std::optional<std::vector<std::uint64_t>> want;  // periods, throttled, time
    std::string error;
  } cases[] = {
      {"unified, kernel 6.1",
       "usage_usec 9\nuser_usec 5\nsystem_usec 4\nnr_periods 120\nnr_throttled 30\nthrottled_usec 451000\n"
       "nr_bursts 0\nburst_usec 0\n",
       "throttled_usec", std::vector<std::uint64_t>{120, 30, 451000}, ""},
      {"v1, nanoseconds", "nr_periods 7\nnr_throttled 7\nthrottled_time 1500000000\nnr_bursts 0\n", "throttled_time",
       std::vector<std::uint64_t>{7, 7, 1500000000}, ""},
      {"unified root: no cpu controller keys", "usage_usec 9\nuser_usec 5\nsystem_usec 4\n", "throttled_usec",
       std::nullopt, ""},
      {"empty file", "", "throttled_time", std::nullopt, ""},
      {"the other layout's time key", "nr_periods 1\nnr_throttled 0\nthrottled_time 0\n", "throttled_usec",
       std::nullopt, "no throttled_usec"},
      {"periods without throttled", "nr_periods 1\nthrottled_usec 0\n", "throttled_usec", std::nullopt,
       "no nr_throttled"},
      {"bad count", "nr_periods 1\nnr_throttled -1\nthrottled_usec 0\n", "throttled_usec", std::nullopt,
       "nr_throttled: parsing \"-1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [parsed, err] = metrics::parseCPUThrottling(c.text, c.timeKey);
    EXPECT_EQ(err.message(), c.error) << c.name;
    ASSERT_EQ(parsed.has_value(), c.want.has_value()) << c.name;
    // Covers both the error cases and the silent ones without keys; neither has anything to
    // dereference.
    if (!parsed) continue;
    // The parentheses around the vector are needed: without them the preprocessor would split the
    // macro's arguments at the commas inside the braces.
    EXPECT_EQ((std::vector<std::uint64_t>{parsed->periods, parsed->throttledPeriods, parsed->throttledTime}), *c.want)
        << c.name;
  }
}

TEST(ParseMemoryLimit, NoLimitIsLeftOut) {
  struct Case {
    std::string text;
    // 0 for the unified memory.max, otherwise the page size used to recognise v1's way of writing
    // no limit: the largest signed 64-bit number rounded down to a whole page. For 4096 that is
    // 9223372036854775807 - 4095 = 9223372036854771712. One page less is a real limit, and with
    // page size 0 the same number is an ordinary limit as well.
    std::uint64_t pageSize;
    std::optional<std::uint64_t> want;
    std::string error;
  } cases[] = {
      {"max\n", 0, std::nullopt, ""},
      {"33554432\n", 0, 33554432, ""},
      {"-1\n", 4096, std::nullopt, ""},
      {"9223372036854771712\n", 4096, std::nullopt, ""},  // v1 unlimited, 4 KiB pages
      {"9223372036854710272\n", 65536, std::nullopt, ""},  // v1 unlimited, 64 KiB pages
      {"9223372036854767616\n", 4096, 9223372036854767616u, ""},  // a page below it: a limit
      {"9223372036854771712\n", 0, 9223372036854771712u, ""},  // memory.max has no such value
      {"", 0, std::nullopt, "parsing \"\": invalid syntax"},
      {"max 1\n", 0, std::nullopt, "parsing \"\": invalid syntax"},
      {"12k\n", 0, std::nullopt, "parsing \"12k\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [limit, err] = metrics::parseMemoryLimit(c.text, c.pageSize);
    EXPECT_EQ(err.message(), c.error) << c.text;
    EXPECT_EQ(limit, c.want) << c.text;
  }
}

TEST(ParseCPULimit, QuotaOverPeriod) {
  // Quota divided by period gives cores: 250000 / 100000 = 2.5. A quota of "max" means no limit,
  // but the line still needs both words and a period other than 0, so "max 0" and a lone "max" are
  // errors and not missing limits.
  struct Case {
    std::string text;
    std::optional<double> want;
    std::string error;
  } cases[] = {
      {"max 100000\n", std::nullopt, ""},
      {"50000 100000\n", 0.5, ""},
      {"250000 100000", 2.5, ""},
      {"max 0\n", std::nullopt, "period 0"},
      {"max\n", std::nullopt, "not \"quota period\": \"max\""},
      {"1 2 3\n", std::nullopt, "not \"quota period\": \"1 2 3\""},
      {"-1 100000\n", std::nullopt, "parsing \"-1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [cores, err] = metrics::parseCPUMax(c.text);
    EXPECT_EQ(err.message(), c.error) << c.text;
    // Exact comparison of doubles holds here because 0.5 and 2.5 have exact binary forms; a new
    // case such as 0.1 would depend on how the division rounds.
    EXPECT_EQ(cores, c.want) << c.text;
  }
  // The v1 quota stands alone in its file, without a period. Only -1 means no quota; -2 must fail
  // as a syntax error and must not be read as unlimited too.
  EXPECT_EQ(metrics::parseCFSQuota("-1\n").value, std::nullopt);
  EXPECT_EQ(metrics::parseCFSQuota("10000\n").value, 10000u);
  EXPECT_EQ(metrics::parseCFSQuota("-2\n").err.message(), "parsing \"-2\": invalid syntax");
}

TEST(ParseMemoryEvents, OOMAndOOMKill) {
  auto [events, err] =
      metrics::parseMemoryEvents("low 0\nhigh 0\nmax 41\noom 3\noom_kill 2\noom_group_kill 0\n");
  EXPECT_FALSE(err);
  EXPECT_EQ(events.oom, 3u);
  EXPECT_EQ(events.oomKill, 2u);
  // Both counts are required: oom alone is an error that names the missing key.
  EXPECT_EQ(metrics::parseMemoryEvents("low 0\noom 1\n").err.message(), "no oom_kill");
  // Here the key is the beginning of an earlier line's key. Matching by prefix would take the 0 of
  // oom_kill_disable; matching the whole word gives 5.
  EXPECT_EQ(metrics::parseKeyedCount("oom_kill_disable 0\nunder_oom 0\noom_kill 5\n", "oom_kill").value, 5u);
  EXPECT_EQ(metrics::parseKeyedCount("pgfault 1\noom_kill 7\n", "oom_kill").value, 7u);
  EXPECT_EQ(metrics::parseKeyedCount("oom_kill_disable 0\n", "oom_kill").err.message(), "no oom_kill");
}

TEST(ParseOptionalKeyedCount, AbsentKeyIsNoValue) {
  // Differs from parseKeyedCount in one point: an absent key gives no value and no error. A key
  // that is there with a bad number still fails. "swap" and "total_swap_max" must not match, and
  // the first of two good lines wins.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
    std::string err;
  } cases[] = {
      {"cache 4096\nswap 0\ntotal_cache 8192\ntotal_swap 12288\n", 12288, ""},
      {"total_swap 1\ntotal_swap 2\n", 1, ""},
      {"cache 4096\ntotal_cache 8192\n", std::nullopt, ""},  // no swap accounting
      {"", std::nullopt, ""},
      {"total_swap\ntotal_swap 1 2\ntotal_swap 3", 3, ""},  // lines of other shapes are passed over
      {"total_swap_max 5\n", std::nullopt, ""},
      {"total_swap -1\n", std::nullopt, "total_swap: parsing \"-1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [value, err] = metrics::parseOptionalKeyedCount(c.text, "total_swap");
    EXPECT_EQ(value, c.want) << c.text;
    EXPECT_EQ(err.message(), c.err) << c.text;
  }
}

TEST(ParseUnifiedWorkingSet, UsageLessInactiveFileAtLeastZero) {
  // The sum of anon and file less inactive_file: 1000 + 500 - 400 = 1100. In the second case 1 + 2
  // is less than 9000, and the result must stop at 0, since an unsigned subtraction would wrap to
  // a huge number.
  struct Case {
    std::string text;
    std::uint64_t want;
    std::string error;
  } cases[] = {
      {"anon 1000\nfile 500\nactive_file 100\ninactive_file 400\n", 1100, ""},
      {"inactive_file 9000\nanon 1\nfile 2\n", 0, ""},
      {"anon 1\nfile 2\n", 0, "no inactive_file"},
  };
  for (const auto& c : cases) {
    auto [bytes, err] = metrics::parseUnifiedWorkingSet(c.text);
    EXPECT_EQ(err.message(), c.error) << c.text;
    EXPECT_EQ(bytes, c.want) << c.text;
  }
}

TEST(ParsePressure, SomeAndFullTotals) {
  // The some line is required and the full line is optional, in either order; other lines are
  // ignored, even "future", which shares its first letters with "full". Only the total= word is
  // used, so the averages may be missing.
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t some;
    std::optional<std::uint64_t> full;
    std::string error;
  } cases[] = {
      {"both", "some avg10=0.12 avg60=0.05 avg300=0.01 total=1234567\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=89\n",
       1234567, 89, ""},
      {"cpu before 5.13: some only", "some avg10=0.00 avg60=0.00 avg300=0.00 total=5\n", 5, std::nullopt, ""},
      {"full first, extra line", "full total=2\nsome total=1\nfuture avg10=1\n", 1, 2, ""},
      {"no some", "full total=2\n", 0, std::nullopt, "no some line"},
      {"some without total", "some avg10=0.00\n", 0, std::nullopt, "some line without total="},
      {"bad total", "some total=-3\n", 0, std::nullopt, "some total: parsing \"-3\": invalid syntax"},
      {"empty", "", 0, std::nullopt, "no some line"},
  };
  for (const auto& c : cases) {
    auto [pressure, err] = metrics::parsePressure(c.text);
    EXPECT_EQ(err.message(), c.error) << c.name;
    // After an error the numbers are not compared, so the parser promises nothing about them here.
    if (err) continue;
    EXPECT_EQ(pressure.some, c.some) << c.name;
    EXPECT_EQ(pressure.full, c.full) << c.name;
  }
}

TEST(ParseIOStatLine, DeviceThenKeyValueWords) {
  using U = std::optional<std::uint64_t>;
  // The shape of the line and the values of its words are judged apart. A device that is not
  // digits, a colon and digits, or a later word that is not key=value, refuses the whole line. A
  // bad number empties only its own field: "rbytes=12x", an empty "wbytes=" and a dbytes one
  // beyond 64 bits all leave the line accepted.
  struct Case {
    std::string line;
    bool ok;
    std::string device;
    // Empty is not the same as 0: the collector gives a sample for "dbytes=0" and none for a line
    // without dbytes.
    U rbytes, wbytes, dbytes;
  } cases[] = {
      {"8:0 rbytes=1 wbytes=2 rios=3 wios=4 dbytes=5 dios=6", true, "8:0", 1, 2, 5},
      {"259:0 rbytes=10 wbytes=20 rios=1 wios=2 dbytes=0 dios=0 cost.vrate=100.00 cost.usage=5 cost.wait=0 "
       "cost.indebt=0 cost.indelay=0 rlat=x",
       true, "259:0", 10, 20, 0},
      {"8:16 rbytes=4096 rios=1", true, "8:16", 4096, {}, {}},
      {"8:0\trbytes=1  wbytes=2\r", true, "8:0", 1, 2, {}},
      {"8:0 rbytes=12x wbytes= dbytes=18446744073709551616", true, "8:0", {}, {}, {}},
      {"8:0", true, "8:0", {}, {}, {}},
      // Keys that only look like the three: other first letters, other lengths.
      {"8:0 xbytes=1 rbyte=2 wbytesx=3 bytes=4 dbytes=5", true, "8:0", {}, {}, 5},
      // The last of a repeated key counts, a bad one included.
      {"8:0 rbytes=1 rbytes=x wbytes=y wbytes=2", true, "8:0", {}, 2, {}},
      {"sda rbytes=1", false, "", {}, {}, {}},
      {"8: rbytes=1", false, "", {}, {}, {}},
      {":0 rbytes=1", false, "", {}, {}, {}},
      {"8:0:1 rbytes=1", false, "", {}, {}, {}},
      {"8:0 rbytes=1 garbage", false, "", {}, {}, {}},
      {"8:0 =1", false, "", {}, {}, {}},
      {"  ", false, "", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto parsed = metrics::parseIOStatLine(c.line);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->device, c.device) << c.line;
    EXPECT_EQ(parsed->rbytes, c.rbytes) << c.line;
    EXPECT_EQ(parsed->wbytes, c.wbytes) << c.line;
    EXPECT_EQ(parsed->dbytes, c.dbytes) << c.line;
  }
}

// One emitted metric reduced to what the tests compare. The defaulted equality compares the name,
// the labels in order and the value exactly, so comparing two vectors of samples also checks the
// order in which the collector emitted them.
struct Sample {
  std::string name;
  std::vector<std::string> labels;
  double value;
  bool operator==(const Sample&) const = default;
};

// The groups the words name, as the configuration gives them.
metrics::GroupSet groups(std::vector<std::string> words) { return metrics::GroupsNamed(words); }

// A collector of root, set up from settings.
std::shared_ptr<metrics::CgroupCollector> collectorOf(const std::string& root, metrics::CgroupSettings settings) {
  auto collector = metrics::NewCgroupCollector(root);
  // Cases may leave the root out of their settings; setting it here keeps it the same as the root
  // the collector was made with. SetUp has to come before the first scrape.
  settings.root = root;
  collector->SetUp(std::move(settings));
  return collector;
}

std::vector<Sample> collect(metrics::CgroupCollector& collector) {
  std::vector<Sample> samples;
  // Name, labels and value are copied out inside the callback, in the order of emission, so the
  // samples can be compared after the scrape is over.
  collector.Collect([&](prom::Metric&& m) { samples.push_back({m.desc->FqName(), m.labelValues, m.value}); });
  return samples;
}

TEST(CgroupCollector, EmitsOneSamplePerValueInFileOrder) {
  TempDir dir;
  dir.write("cpuacct/cpuacct.usage", "12345678900\n");
  dir.write("memory/memory.usage_in_bytes", "1200000000\n");
  // Of five lines two must survive. "Write 12x" has a bad count, while "malformed line" and "Total
  // 4103" have two fields. The carriage returns must not end up in the values, and the last line
  // has no line feed.
  dir.write("blkio/blkio.throttle.io_service_bytes",
            "8:0 Read 4096\r\n8:0 Write 12x\n253:0 Async 7\nmalformed line\nTotal 4103");
  // No SetUp: a collector straight from the factory reads the root cgroup only, which gets the
  // label "/".
  auto collector = metrics::NewCgroupCollector(dir.path());
  testing::internal::CaptureStdout();
  auto samples = collect(*collector);
  // Skipped lines are silent; a line is printed only when a whole file cannot be read.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Ends the test on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0].name, "cgroup_cpu_usage_seconds_total");
  EXPECT_EQ(samples[0].labels, (std::vector<std::string>{"cpuacct", "/"}));
  // Nanoseconds become seconds, 12345678900 / 1e9 = 12.3456789, and this comparison allows for the
  // rounding of that step.
  EXPECT_DOUBLE_EQ(samples[0].value, 12.3456789);
  EXPECT_EQ(samples[1].name, "cgroup_memory_usage_bytes");
  EXPECT_EQ(samples[1].labels, (std::vector<std::string>{"memory", "/"}));
  EXPECT_EQ(samples[1].value, 1200000000.0);
  EXPECT_EQ(samples[2].labels, (std::vector<std::string>{"blkio", "/", "8:0", "Read"}));
  EXPECT_EQ(samples[2].value, 4096.0);
  EXPECT_EQ(samples[3].labels, (std::vector<std::string>{"blkio", "/", "253:0", "Async"}));
}

TEST(CgroupCollector, UnreadableFilesAreReportedOnStandardOutputAndLeftOut) {
  TempDir dir;
  // The three families fail independently: a bad number in the first file does not keep the other
  // two from being tried, and each gives one line, in the order CPU, memory, blkio.
  dir.write("cpuacct/cpuacct.usage", "-5\n");
  auto collector = metrics::NewCgroupCollector(dir.path());
  testing::internal::CaptureStdout();
  auto samples = collect(*collector);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(samples.empty());
  EXPECT_EQ(out, "Failed to read CPU usage: failed to parse uint from " + dir.path() +
                     "/cpuacct/cpuacct.usage: parsing \"-5\": invalid syntax\n"
                     "Failed to read memory usage: open " + dir.path() +
                     "/memory/memory.usage_in_bytes: no such file or directory\n"
                     "Failed to read blkio stats: open " + dir.path() +
                     "/blkio/blkio.throttle.io_service_bytes: no such file or directory\n");
}

TEST(CgroupCollector, OverLongBlkIOLineEndsReadingQuietly) {
  TempDir dir;
  // Empty usage files read as 0 without an error, which keeps standard output free for the one
  // thing under test.
  dir.write("cpuacct/cpuacct.usage", "");
  dir.write("memory/memory.usage_in_bytes", "");
  // The line of 70000 bytes is longer than the reader accepts. The line before it is kept and "8:0
  // Write 2" after it is never reached, though it is well formed.
  dir.write("blkio/blkio.throttle.io_service_bytes", "8:0 Read 1\n" + std::string(70000, 'x') + "\n8:0 Write 2\n");
  auto collector = metrics::NewCgroupCollector(dir.path());
  testing::internal::CaptureStdout();
  auto samples = collect(*collector);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(samples.size(), 3u);  // cpu 0, memory 0, one blkio line
  EXPECT_EQ(samples[0].value, 0.0);
  EXPECT_EQ(samples[2].labels[3], "Read");
}

// A file of many reads' worth, lines split across them, of every kind the
// line parser takes or skips: the collector keeps exactly what the parser
// takes, line by line, in file order.
TEST(CgroupCollector, LargeBlkIOFileYieldsWhatTheLineParserTakes) {
  using namespace std::string_literals;
  // Lines are taken 32 bytes at a time where they fit: the kinds cross that
  // length as the numbers grow, and counts run from 1 to over 20 digits.
  const std::string kinds[] = {"8:%d Read %d",
                               "253:%d\tWrite  %d\r",
                               "  7:%d Total %d0 extra",
                               "",
                               "Total %d%d",
                               "259:%d Discard 1%d",
                               "8:%d Sync 99999999999999999999%d",
                               "8:%d Async 1234567890%d",
                               "8:%d Write 1234567890123456%d",
                               "8:%d Read 000%d",
                               "8:%d Read 12x%d",
                               "1234567:%d   AVeryLongOperationName %d",
                               "8:%d R\xc3\xa9\0d %d"s};
  // Counted from the array, so that a kind can be added without touching the loop. With 13 kinds
  // the 13000 lines hold 1000 of each.
  constexpr int kKinds = sizeof kinds / sizeof kinds[0];
  std::string file;
  std::vector<std::string> lines;
  for (int i = 0; i < 13000; ++i) {
    std::string line = kinds[i % kKinds];
    for (int k = 0; k < 2; ++k) {
      if (auto at = line.find("%d"); at != std::string::npos) line.replace(at, 2, std::to_string(i * (k + 1)));
    }
    lines.push_back(line);
    file += line + "\n";
  }
  file.pop_back();  // the last line without its line feed
  TempDir dir;
  dir.write("blkio/blkio.throttle.io_service_bytes", file);
  auto collector = metrics::NewCgroupCollector(dir.path());
  testing::internal::CaptureStdout();
  auto samples = collect(*collector);
  // The text is dropped: this tree has no CPU or memory file, and the lines about them are not
  // what is tested.
  testing::internal::GetCapturedStdout();
  // The expectation comes from parseBlkIOLine, which has its own table above. What is tested here
  // is how the collector splits the file into lines and that it agrees with that parser.
  std::vector<Sample> expected;
  for (const auto& line : lines) {
    std::string_view view = line;
    // One kind ends in a carriage return, which with the added line feed makes a "\r\n" ending, so
    // it is cut off before parsing.
    if (view.ends_with('\r')) view.remove_suffix(1);
    if (auto parsed = metrics::parseBlkIOLine(view)) {
      expected.push_back({"cgroup_blkio_bytes_total",
                          {"blkio", "/", std::string(parsed->device), std::string(parsed->operation)},
                          static_cast<double>(parsed->bytes)});
    }
  }
  // Guards the test itself: the file must stay larger than two read buffers, or no line would be
  // split between reads. If the buffer grows, add lines.
  ASSERT_GT(file.size(), 2 * metrics::LineReader::kBufferSize);
  // Two nearly empty lists would also compare equal; this makes sure that over a third of the
  // lines give a sample.
  EXPECT_GT(expected.size(), 13000u / 3);
  EXPECT_EQ(samples, expected);
}

// A unified root (or the child cgroup under it) as the kernel shows it,
// with the files given; nullptr leaves a file out.
void writeUnified(const TempDir& dir, const char* cpuStat, const char* memoryStat, const char* ioStat,
                  const std::string& child = "") {
  const std::string at = child.empty() ? "" : child + "/";
  // Only the root gets this file, as it is what marks a tree as unified when no v1 folder is
  // present.
  if (child.empty()) dir.write("cgroup.controllers", "cpuset cpu io memory hugetlb pids rdma misc\n");
  // An empty string still writes an empty file, which differs from nullptr: an empty io.stat reads
  // as no devices, a missing one at the root is a failure.
  if (cpuStat != nullptr) dir.write(at + "cpu.stat", cpuStat);
  if (memoryStat != nullptr) dir.write(at + "memory.stat", memoryStat);
  if (ioStat != nullptr) dir.write(at + "io.stat", ioStat);
}

// 2500000 microseconds, which the samples show as 2.5 seconds.
const char* const kCPUStat = "usage_usec 2500000\nuser_usec 2000000\nsystem_usec 500000\n";
// Memory usage is anon plus file alone, 1048576 + 4096 = 1052672; the kernel line must not be
// added.
const char* const kMemoryStat = "anon 1048576\nfile 4096\nkernel 8192\nsock 0\n";

TEST(CgroupCollector, UnifiedLayoutMapping) {
  TempDir dir;
  writeUnified(dir, kCPUStat, kMemoryStat,
               "8:0 rbytes=4096 wbytes=8192 rios=1 wios=2 dbytes=512 dios=1 cost.usage=9\n"
               "garbage line\n"
               "253:0 rbytes=100 rios=1 dbytes=0\n"
               "259:1 wbytes=7 rbytes=18446744073709551615");
  auto collector = metrics::NewCgroupCollector(dir.path());
  testing::internal::CaptureStdout();
  auto samples = collect(*collector);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string io = "cgroup_blkio_bytes_total";
  // Samples come in the order Read, Write, Discard, Total whatever the order of the words. Total
  // is Read plus Write without Discard, 4096 + 8192 = 12288, and is left out when one of the two
  // is missing, as for 253:0. For 259:1 the sum has to be made in floating point: in 64 bits,
  // 18446744073709551615 + 7 would wrap to 6.
  std::vector<Sample> want = {
      {"cgroup_cpu_usage_seconds_total", {"cpu", "/"}, 2.5},
      {"cgroup_memory_usage_bytes", {"memory", "/"}, 1052672},
      {io, {"io", "/", "8:0", "Read"}, 4096},
      {io, {"io", "/", "8:0", "Write"}, 8192},
      {io, {"io", "/", "8:0", "Discard"}, 512},
      {io, {"io", "/", "8:0", "Total"}, 12288},
      {io, {"io", "/", "253:0", "Read"}, 100},
      {io, {"io", "/", "253:0", "Discard"}, 0},
      {io, {"io", "/", "259:1", "Read"}, 18446744073709551615.0},
      {io, {"io", "/", "259:1", "Write"}, 7},
      {io, {"io", "/", "259:1", "Total"}, 18446744073709551615.0 + 7},
  };
  EXPECT_EQ(samples, want);
}

// Each case spoils one file of a good unified tree: that family alone is
// left out, with one line naming the file and the reason.
TEST(CgroupCollector, UnifiedReadFailures) {
  struct Case {
    const char* name;
    const char* cpuStat;
    const char* memoryStat;
    const char* ioStat;
    // Empty for the io.stat case: the other cases write an empty io.stat and so have no blkio
    // samples either, which leaves no family to miss.
    const char* missingFamily;
    std::string line;  // after "Failed to read ", with ROOT for the root
  } cases[] = {
      {"no cpu.stat", nullptr, kMemoryStat, "", "cgroup_cpu_usage_seconds_total",
       "CPU usage: open ROOT/cpu.stat: no such file or directory"},
      {"no usage_usec", "user_usec 1\n", kMemoryStat, "", "cgroup_cpu_usage_seconds_total",
       "CPU usage: read ROOT/cpu.stat: no usage_usec"},
      {"usage_usec beyond 64 bits", "usage_usec 99999999999999999999\n", kMemoryStat, "",
       "cgroup_cpu_usage_seconds_total",
       "CPU usage: read ROOT/cpu.stat: usage_usec: parsing \"99999999999999999999\": value out of range"},
      {"no memory.stat", kCPUStat, nullptr, "", "cgroup_memory_usage_bytes",
       "memory usage: open ROOT/memory.stat: no such file or directory"},
      {"no anon", kCPUStat, "file 1\n", "", "cgroup_memory_usage_bytes", "memory usage: read ROOT/memory.stat: no anon"},
      {"no file", kCPUStat, "anon 1\n", "", "cgroup_memory_usage_bytes", "memory usage: read ROOT/memory.stat: no file"},
      {"no io.stat", kCPUStat, kMemoryStat, nullptr, "",
       "blkio stats: open ROOT/io.stat: no such file or directory"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeUnified(dir, c.cpuStat, c.memoryStat, c.ioStat);
    auto collector = metrics::NewCgroupCollector(dir.path());
    testing::internal::CaptureStdout();
    auto samples = collect(*collector);
    std::string line = c.line;
    // The folder's name is not known until the case runs, so the table carries a placeholder for
    // it.
    line.replace(line.find("ROOT"), 4, dir.path());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to read " + line + "\n") << c.name;
    std::set<std::string> families;
    for (const auto& sample : samples) families.insert(sample.name);
    std::set<std::string> want = {"cgroup_cpu_usage_seconds_total", "cgroup_memory_usage_bytes"};
    // Erasing the empty name does nothing, so the io.stat case still expects both the CPU and the
    // memory family.
    want.erase(c.missingFamily);
    EXPECT_EQ(families, want) << c.name;
  }
}

TEST(CgroupCollector, UnifiedFilesAreBoundedAndReadWhole) {
  TempDir dir;
  std::string head = "anon 1\nfile 2\n";
  writeUnified(dir, kCPUStat, nullptr, "");
  // Fills the file to exactly the allowed size with one long word, which has no value and is
  // ignored. The whole file must be accepted, and the sum stays 1 + 2 = 3.
  dir.write("memory.stat", head + std::string(metrics::kMaxStatFileSize - head.size(), 'x'));
  auto collector = metrics::NewCgroupCollector(dir.path());
  testing::internal::CaptureStdout();
  auto samples = collect(*collector);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[1].value, 3.0);

  // One byte over the limit. The file is refused as a whole, although both keys stand in its first
  // bytes.
  dir.write("memory.stat", head + std::string(metrics::kMaxStatFileSize - head.size() + 1, 'x'));
  // Puts a folder in the place of io.stat, so that opening works and reading fails.
  fs::create_directory(dir.path() + "/io.stat.d");
  fs::remove(dir.path() + "/io.stat");
  fs::rename(dir.path() + "/io.stat.d", dir.path() + "/io.stat");
  testing::internal::CaptureStdout();
  samples = collect(*collector);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Failed to read memory usage: read " + dir.path() + "/memory.stat: longer than 1048576 bytes\n"
            "Failed to read blkio stats: read " + dir.path() + "/io.stat: is a directory\n");
  // CPU usage alone is left; the two failures do not affect it.
  EXPECT_EQ(samples.size(), 1u);
}

TEST(CgroupCollector, LayoutDetection) {
  // A single v1 folder is enough for V1, even beside cgroup.controllers. Unified needs that file
  // and none of the v1 folders, and a plain file named like a controller does not count as one.
  // Where nothing is found, the root itself included, the answer is V1.
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::vector<std::string> files;
    metrics::Layout want;
  } cases[] = {
      {"empty root", {}, {}, metrics::Layout::V1},
      {"unified", {}, {"cgroup.controllers"}, metrics::Layout::Unified},
      {"hybrid", {"cpuacct", "memory", "blkio", "unified"}, {}, metrics::Layout::V1},
      {"one v1 folder beside v2 files", {"blkio"}, {"cgroup.controllers", "cpu.stat"}, metrics::Layout::V1},
      {"v1 names as files do not count", {}, {"cpuacct", "memory", "cgroup.controllers"}, metrics::Layout::Unified},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.folders) fs::create_directories(dir.path() + "/" + f);
    for (const auto& f : c.files) dir.write(f, "");
    EXPECT_EQ(metrics::NewCgroupCollector(dir.path())->DetectLayout(), c.want) << c.name;
  }
  EXPECT_EQ(metrics::NewCgroupCollector("/nonexistent")->DetectLayout(), metrics::Layout::V1);
}

TEST(CgroupCollector, HybridTreeReadsV1AndFollowsARemount) {
  TempDir dir;
  // Both layouts are present with different numbers, so a reading from the wrong one would show in
  // the values: 2.5 seconds against 1.
  writeUnified(dir, kCPUStat, kMemoryStat, "8:0 rbytes=1 wbytes=1\n");
  dir.write("cpuacct/cpuacct.usage", "1000000000\n");
  dir.write("memory/memory.usage_in_bytes", "5\n");
  dir.write("blkio/blkio.throttle.io_service_bytes", "8:0 Read 3\n");
  fs::create_directories(dir.path() + "/unified");
  auto collector = metrics::NewCgroupCollector(dir.path());
  testing::internal::CaptureStdout();
  std::vector<Sample> want = {
      {"cgroup_cpu_usage_seconds_total", {"cpuacct", "/"}, 1},
      {"cgroup_memory_usage_bytes", {"memory", "/"}, 5},
      {"cgroup_blkio_bytes_total", {"blkio", "/", "8:0", "Read"}, 3},
  };
  EXPECT_EQ(collect(*collector), want);
  // What remains is a good unified tree, the same picture as a host whose cgroups were mounted
  // anew while the collector was running.
  for (const char* folder : {"cpuacct", "memory", "blkio", "unified"}) fs::remove_all(dir.path() + "/" + folder);
  // The scrape that finds the CPU file gone reports it; the next one looks again.
  EXPECT_EQ(collect(*collector).size(), 0u);
  EXPECT_EQ(collect(*collector).front(), (Sample{"cgroup_cpu_usage_seconds_total", {"cpu", "/"}, 2.5}));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Failed to read CPU usage: open " + dir.path() + "/cpuacct/cpuacct.usage", 0), 0u) << out;
  // Three lines in all, one for each v1 file in the scrape after the removal. The scrapes before
  // and after it print nothing.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
}

std::vector<std::string> pathsOf(const metrics::CgroupPaths& paths) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < paths.Size(); ++i) out.emplace_back(paths[i]);
  return out;
}

// The folders a selection finds in a v1 tree, where a cgroup may be in one
// controller's hierarchy and not another's: found once, in byte order, cut
// to the limit.
TEST(CgroupCollector, FindSelectedWalksEachHierarchyFromThePatternsPrefix) {
  TempDir dir;
  // The cgroups are spread over the hierarchies on purpose: /a/y is in cpuacct and in memory but
  // must be listed once, /a-b is in memory alone and /b in blkio alone.
  for (const char* folder : {"cpuacct/a/x", "cpuacct/a/y/z", "memory/a/y", "memory/a-b", "blkio/b/x", "cpuacct/c"}) {
    fs::create_directories(dir.path() + "/" + folder);
  }
  // The folder blkio/a holds a plain file, which must not be taken for a cgroup.
  dir.write("blkio/a/file-not-folder", "");
  struct Case {
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    std::int64_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {{"/a/*"}, {}, 10, {"/a/x", "/a/y"}},
      {{"/a/**"}, {}, 10, {"/a", "/a/x", "/a/y", "/a/y/z"}},
      {{"/**"}, {"/a/**", "/c"}, 10, {"/", "/a-b", "/b", "/b/x"}},
      {{"/*/x", "/"}, {}, 10, {"/", "/a/x", "/b/x"}},
      {{"/**"}, {}, 3, {"/", "/a", "/a-b"}},
      {{"/missing/**", "/a/y"}, {}, 10, {"/a/y"}},
  };
  for (const auto& c : cases) {
    auto collector = collectorOf(dir.path(), {.selection = {c.include, c.exclude, c.limit}});
    metrics::CgroupPaths paths;
    collector->FindSelected(metrics::Layout::V1, paths);
    EXPECT_EQ(pathsOf(paths), c.want) << c.include[0];
  }
}

// A child removed after the listing gives no sample and no line; the root
// and the other children are read as usual.
TEST(CgroupCollector, ChildGoneBetweenListingAndReadingIsLeftOutSilently) {
  TempDir dir;
  writeUnified(dir, kCPUStat, kMemoryStat, "");
  for (const char* child : {"a", "b"}) {
    writeUnified(dir, kCPUStat, kMemoryStat, "8:0 rbytes=1 wbytes=2\n", child);
  }
  // Declared before the collector, since the callback keeps a reference to it and must not outlive
  // it.
  std::vector<std::string> warnings;
  auto collector = collectorOf(dir.path(), {.selection = {{"/**"}, {}, 100},
                                            .warn = [&](const std::string& line) { warnings.push_back(line); }});
  metrics::CgroupPaths paths;
  // The listing and the reading are called separately here, to remove a folder between them; a
  // plain Collect leaves no such gap.
  collector->FindSelected(metrics::Layout::Unified, paths);
  ASSERT_EQ(pathsOf(paths), (std::vector<std::string>{"/", "/a", "/b"}));
  fs::remove_all(dir.path() + "/a");
  std::vector<Sample> samples;
  testing::internal::CaptureStdout();
  // The result stays true although a listed child is gone.
  EXPECT_TRUE(collector->CollectPaths(
      [&](prom::Metric&& m) { samples.push_back({m.desc->FqName(), m.labelValues, m.value}); },
      metrics::Layout::Unified, paths));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(warnings, std::vector<std::string>{});
  std::set<std::string> cgroups;
  for (const auto& sample : samples) cgroups.insert(sample.labels[1]);
  EXPECT_EQ(cgroups, (std::set<std::string>{"/", "/b"}));
  // The root gives CPU and memory. /b gives those two and Read, Write and Total for its device;
  // without a dbytes word there is no Discard.
  EXPECT_EQ(samples.size(), 2u + 5u);  // the root without devices, /b with one
}

// A child's file that fails for another reason than being gone is told
// once, however many scrapes meet it; the root's failures stay on standard
// output every scrape.
TEST(CgroupCollector, ChildFailureIsToldOncePerFile) {
  TempDir dir;
  writeUnified(dir, kCPUStat, kMemoryStat, "");
  // The file exists but has no anon, which is a failure of its content and not of a cgroup that
  // has gone.
  writeUnified(dir, kCPUStat, "file 1\n", "", "a");
  std::vector<std::string> warnings;
  auto collector = collectorOf(dir.path(), {.selection = {{"/*"}, {}, 100},
                                            .warn = [&](const std::string& line) { warnings.push_back(line); }});
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(collect(*collector).size(), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(warnings, std::vector<std::string>{"Failed to read memory usage: read " + dir.path() +
                                               "/a/memory.stat: no anon (reported once for this file)"});
}

// The parts whose flag is set, by their collector label.
std::set<std::string> partsWhere(const metrics::ScrapeReport& report,
                                 const std::array<bool, metrics::kMaxScrapeParts>& flags) {
  std::set<std::string> parts;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    // The name of a part depends on the layout as well as on its index: block devices are "io" on
    // the unified layout and "blkio" on v1.
    if (flags[i]) parts.insert(std::string(metrics::ScrapePartName(i, report.unified)));
  }
  return parts;
}

// The report of a scrape: the parts it has, which of them failed as the
// log tells failures (on every scrape, though the log tells a child's
// once), and the selection's counts.
TEST(CgroupCollector, ScrapeReportNamesThePartsThatRanAndFailed) {
  TempDir unified;
  writeUnified(unified, kCPUStat, kMemoryStat, "");
  writeUnified(unified, kCPUStat, kMemoryStat, "", "a");
  // No anon: the usage and the working set that share the file both fail.
  writeUnified(unified, kCPUStat, "file 1\ninactive_file 0\n", "", "b");
  // Files of controllers the cgroup does not have: no failure.
  writeUnified(unified, kCPUStat, nullptr, nullptr, "c");
  TempDir v1;
  v1.write("cpuacct/cpuacct.usage", "1\n");
  v1.write("memory/memory.usage_in_bytes", "1\n");
  struct Case {
    const char* name;
    // A reference, so that no folder is copied; its address also tells below which layout to
    // expect.
    const TempDir& dir;
    exporter::Selection selection;
    std::vector<std::string> groups;
    // "walk" is expected only where children are selected, and a group's part only where that
    // group is on.
    std::set<std::string> ran;
    std::set<std::string> failed;
    std::size_t selected, dropped;
  } cases[] = {
      {"root alone", unified, {}, {}, {"cpu", "memory", "io"}, {}, 0, 0},
      {"children, one file bad",
       unified,
       {{"/*"}, {}, 100},
       {"throttling", "working_set"},
       {"cpu", "memory", "io", "walk", "throttling", "working_set"},
       {"memory", "working_set"},
       3,
       0},
      {"the bad child left out by the limit", unified, {{"/", "/*"}, {}, 2}, {}, {"cpu", "memory", "io", "walk"},
       {}, 4, 2},
      // The root's missing blkio file is told on standard output; its
      // missing cpu.stat of a group is as silent as a child's.
      {"v1 root", v1, {}, {"throttling"}, {"cpu", "memory", "blkio", "throttling"}, {"blkio"}, 0, 0},
  };
  for (const auto& c : cases) {
    auto collector = collectorOf(c.dir.path(), {.selection = c.selection, .groups = groups(c.groups)});
    testing::internal::CaptureStdout();
    // The second scrape has to report the same failures as the first, although the warning about a
    // child is not repeated.
    for (int scrape = 0; scrape < 2; ++scrape) {
      // A fresh report for each scrape, so nothing carries over from the one before.
      metrics::ScrapeReport report;
      collector->Collect([](prom::Metric&&) {}, &report);
      EXPECT_EQ(partsWhere(report, report.ran), c.ran) << c.name << ", scrape " << scrape;
      EXPECT_EQ(partsWhere(report, report.failed), c.failed) << c.name << ", scrape " << scrape;
      std::uint64_t spent = 0;
      for (std::size_t i = 0; i < metrics::kMaxScrapeParts; ++i) {
        if (!report.ran[i]) {
          // A part that did not run must have no time against it. Of those that ran only the sum
          // is checked, so one of them may measure as 0.
          EXPECT_EQ(report.nanoseconds[i], 0u) << c.name << ", part " << i;
        }
        spent += report.nanoseconds[i];
      }
      EXPECT_GT(spent, 0u) << c.name;
      EXPECT_EQ(report.unified, &c.dir == &unified) << c.name;
      EXPECT_EQ(report.selection, !c.selection.RootOnly()) << c.name;
      EXPECT_EQ(report.selected, c.selected) << c.name;
      EXPECT_EQ(report.dropped, c.dropped) << c.name;
    }
    // The v1 root prints about its missing blkio file on each scrape; that text is swallowed, as
    // only the report matters here.
    testing::internal::GetCapturedStdout();
  }

  // A child gone between the walk and the reading is no failure.
  auto collector = collectorOf(unified.path(), {.selection = {{"/a", "/c"}, {}, 100}});
  metrics::CgroupPaths paths;
  metrics::ScrapeReport report;
  // The walk and the reading fill in the same report. The two matches were counted by the walk, so
  // selected stays 2 after /a is removed.
  collector->FindSelected(metrics::Layout::Unified, paths, &report);
  fs::remove_all(unified.path() + "/a");
  collector->CollectPaths([](prom::Metric&&) {}, metrics::Layout::Unified, paths, &report);
  EXPECT_EQ(partsWhere(report, report.failed), std::set<std::string>{});
  EXPECT_EQ(report.selected, 2u);
}

std::vector<Sample> named(const std::vector<Sample>& samples, std::string_view prefix) {
  std::vector<Sample> out;
  for (const auto& s : samples) {
    if (s.name.starts_with(prefix)) out.push_back(s);
  }
  return out;
}

// The usage files of a v1 root that reads cleanly.
void writeV1Usage(const TempDir& dir) {
  dir.write("cpuacct/cpuacct.usage", "1\n");
  dir.write("memory/memory.usage_in_bytes", "1\n");
  // Empty but present: a missing file would print a line at the root and spoil the tests that
  // expect silent output.
  dir.write("blkio/blkio.throttle.io_service_bytes", "");
}

// What the third scrape of the root and its children with one group on
// gave of the families named from prefix on, the lines its warnings wrote
// over all three, and what went to standard output.
struct GroupScrape {
  std::vector<Sample> samples;
  std::vector<std::string> warnings;
  std::string printed;
};
GroupScrape scrapeWithGroup(const std::string& root, const std::string& word, std::string_view prefix) {
  GroupScrape out;
  auto collector = collectorOf(root, {.selection = {{"/", "/*"}, {}, 100},
                                      .groups = groups({word}),
                                      .warn = [&out](const std::string& line) { out.warnings.push_back(line); }});
  testing::internal::CaptureStdout();
  // The samples of these two scrapes are dropped, but their warnings are kept, which shows whether
  // a failure is told again.
  for (int i = 0; i < 2; ++i) collect(*collector);
  out.samples = named(collect(*collector), prefix);
  out.printed = testing::internal::GetCapturedStdout();
  return out;
}

// Throttling comes from the cpu hierarchy on v1 (walked for the selection
// only with the group on) and cpu.stat on the unified layout; a cgroup
// without the keys, or without the file, is left out silently, and a bad
// file is told once, at the root as well, never on standard output.
TEST(CgroupCollector, ThrottlingOnBothLayouts) {
  TempDir v1;
  writeV1Usage(v1);
  // Zeros at the root are real readings and give samples, unlike the unified root further down,
  // whose cpu.stat lacks the keys and gives none.
  v1.write("cpu/cpu.stat", "nr_periods 0\nnr_throttled 0\nthrottled_time 0\n");
  v1.write("cpu/capped/cpu.stat", "nr_periods 10\nnr_throttled 4\nthrottled_time 250000000\n");
  v1.write("cpu/broken/cpu.stat", "nr_periods 10\nnr_throttled x\nthrottled_time 0\n");
  // The placeholder file is there to create the folder, which leaves a cgroup without a cpu.stat.
  v1.write("cpu/nofile/.keep", "");
  TempDir unified;
  writeUnified(unified, kCPUStat, kMemoryStat, "");
  // The children have no memory.stat and no io.stat, which is silent for a child, so the only
  // warning left is the one about throttling.
  writeUnified(unified, "usage_usec 1\nnr_periods 3\nnr_throttled 1\nthrottled_usec 20000\n", nullptr, nullptr,
               "capped");
  writeUnified(unified, "usage_usec 1\nnr_periods 3\n", nullptr, nullptr, "broken");
  writeUnified(unified, kCPUStat, nullptr, nullptr, "nofile");
  struct Case {
    const char* name;
    const TempDir& dir;
    // Both units end up as seconds: 250000000 nanoseconds on v1 are 0.25, 20000 microseconds on
    // the unified layout are 0.02.
    std::vector<Sample> want;
    std::string warning;
  } cases[] = {
      {"v1", v1,
       {{"cgroup_cpu_periods_total", {"/"}, 0},
        {"cgroup_cpu_throttled_periods_total", {"/"}, 0},
        {"cgroup_cpu_throttled_seconds_total", {"/"}, 0},
        {"cgroup_cpu_periods_total", {"/capped"}, 10},
        {"cgroup_cpu_throttled_periods_total", {"/capped"}, 4},
        {"cgroup_cpu_throttled_seconds_total", {"/capped"}, 0.25}},
       "Failed to read CPU throttling: read " + v1.path() +
           "/cpu/broken/cpu.stat: nr_throttled: parsing \"x\": invalid syntax (reported once for this file)"},
      {"unified", unified,
       {{"cgroup_cpu_periods_total", {"/capped"}, 3},
        {"cgroup_cpu_throttled_periods_total", {"/capped"}, 1},
        {"cgroup_cpu_throttled_seconds_total", {"/capped"}, 0.02}},
       "Failed to read CPU throttling: read " + unified.path() +
           "/broken/cpu.stat: no nr_throttled (reported once for this file)"},
  };
  for (const auto& c : cases) {
    // Earlier scrapes see the same failure: still one line.
    GroupScrape got = scrapeWithGroup(c.dir.path(), "throttling", "cgroup_cpu_");
    // The prefix "cgroup_cpu_" also catches the usage family, which is emitted whether or not the
    // group is on.
    std::erase_if(got.samples, [](const Sample& s) { return s.name == "cgroup_cpu_usage_seconds_total"; });
    EXPECT_EQ(got.printed, "") << c.name;
    EXPECT_EQ(got.samples, c.want) << c.name;
    EXPECT_EQ(got.warnings, std::vector<std::string>{c.warning}) << c.name;
  }
}

// Without the group, the cpu hierarchy is neither read nor walked.
TEST(CgroupCollector, ThrottlingOffReadsAndWalksNothingMore) {
  TempDir dir;
  dir.write("cpuacct/cpuacct.usage", "1\n");
  dir.write("cpu/cpu.stat", "nr_periods 1\nnr_throttled 1\nthrottled_time 1\n");
  dir.write("cpu/only-in-cpu/cpu.stat", "nr_periods 1\nnr_throttled 1\nthrottled_time 1\n");
  const exporter::Selection all{{"/**"}, {}, 100};
  auto collector = collectorOf(dir.path(), {.selection = all});
  metrics::CgroupPaths paths;
  collector->FindSelected(metrics::Layout::V1, paths);
  // Just the root: /only-in-cpu exists nowhere but in the cpu hierarchy, which is not walked
  // without the group.
  EXPECT_EQ(paths.Size(), 1u);
  // The same list is passed again and ends with 2 entries, not 3, so the search replaces what the
  // list held.
  collectorOf(dir.path(), {.selection = all, .groups = groups({"throttling"})})->FindSelected(metrics::Layout::V1, paths);
  EXPECT_EQ(paths.Size(), 2u);
  testing::internal::CaptureStdout();
  for (const auto& s : collect(*collector)) EXPECT_FALSE(s.name.starts_with("cgroup_cpu_periods")) << s.name;
  testing::internal::GetCapturedStdout();
}

// The root's host-wide files: the OOM kill count on both layouts, pressure
// on v1. A child never reads them; a missing one is silent, a bad one told
// once.
TEST(CgroupCollector, RootReadsHostWideFiles) {
  TempDir dir;
  dir.write("cg/cpuacct/cpuacct.usage", "1\n");
  dir.write("cg/memory/memory.usage_in_bytes", "1\n");
  dir.write("cg/blkio/blkio.throttle.io_service_bytes", "");
  dir.write("cg/memory/child/memory.oom_control", "oom_kill_disable 0\nunder_oom 0\noom_kill 4\n");
  dir.write("proc/vmstat", "nr_free_pages 1\noom_kill 17\n");
  // Totals are in microseconds, so 2000000 becomes 2 seconds. Without a full line there is no
  // stalled sample for cpu.
  dir.write("proc/pressure/cpu", "some avg10=0.00 avg60=0.00 avg300=0.00 total=2000000\n");
  dir.write("proc/pressure/memory", "some total=3000000\nfull total=1000000\n");
  // The bad some total spoils the whole file: the good full line after it gives no sample either.
  dir.write("proc/pressure/io", "some total=oops\nfull total=1\n");
  std::vector<std::string> warnings;
  auto collector = collectorOf(dir.path() + "/cg", {.selection = {{"/", "/child"}, {}, 100},
                                                    .groups = groups({"oom", "pressure"}),
                                                    .procRoot = dir.path() + "/proc",
                                                    .warn = [&](const std::string& line) { warnings.push_back(line); }});
  testing::internal::CaptureStdout();
  // A first scrape whose samples are dropped; the second must give all the values again without
  // repeating the warning.
  collect(*collector);
  auto samples = collect(*collector);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Leaves the families of the two groups; of the names emitted here, only those of CPU and memory
  // usage contain "usage".
  std::erase_if(samples, [](const Sample& s) { return s.name.find("usage") != std::string::npos; });
  // The kill count comes from a different file for each: 17 from vmstat for the root, 4 from the
  // child's own memory.oom_control. Pressure is expected for the root alone.
  std::vector<Sample> want = {
      {"cgroup_pressure_waiting_seconds_total", {"/", "cpu"}, 2},
      {"cgroup_pressure_waiting_seconds_total", {"/", "memory"}, 3},
      {"cgroup_pressure_stalled_seconds_total", {"/", "memory"}, 1},
      {"cgroup_memory_oom_kills_total", {"/"}, 17},
      {"cgroup_memory_oom_kills_total", {"/child"}, 4},
  };
  EXPECT_EQ(samples, want);
  EXPECT_EQ(warnings, std::vector<std::string>{"Failed to read pressure: read " + dir.path() +
                                               "/proc/pressure/io: some total: parsing \"oops\": invalid syntax "
                                               "(reported once for this file)"});
}

// Swap from v1's memory.stat (total_swap, hierarchical, so the root has it
// too) and the unified memory.swap.current, which the root lacks. A cgroup
// without the file or the key gives no sample and no line; a bad value is
// told once.
TEST(CgroupCollector, SwapOnBothLayouts) {
  TempDir v1;
  writeV1Usage(v1);
  // The two keys differ so that the test can tell which one is read: 8192 has to come out, not the
  // 0 of swap.
  v1.write("memory/memory.stat", "swap 0\ntotal_swap 8192\n");
  v1.write("memory/swapping/memory.stat", "swap 4096\ntotal_swap 4096\n");
  v1.write("memory/unaccounted/memory.stat", "cache 1\ntotal_cache 1\n");
  v1.write("memory/broken/memory.stat", "total_swap many\n");
  TempDir unified;
  writeUnified(unified, kCPUStat, kMemoryStat, "");
  writeUnified(unified, kCPUStat, kMemoryStat, "", "swapping");
  unified.write("swapping/memory.swap.current", "4096\n");
  writeUnified(unified, kCPUStat, kMemoryStat, "", "unaccounted");
  writeUnified(unified, kCPUStat, kMemoryStat, "", "broken");
  unified.write("broken/memory.swap.current", "many\n");
  struct Case {
    const char* name;
    const TempDir& dir;
    // The unified root has no memory.swap.current and so no sample, while the v1 root has one. The
    // warnings differ in form because v1 looks up a key in a larger file, and the unified file
    // holds a single number.
    std::vector<Sample> want;
    std::string warning;
  } cases[] = {
      {"v1", v1,
       {{"cgroup_memory_swap_bytes", {"/"}, 8192}, {"cgroup_memory_swap_bytes", {"/swapping"}, 4096}},
       "Failed to read swap: read " + v1.path() +
           "/memory/broken/memory.stat: total_swap: parsing \"many\": invalid syntax (reported once for this file)"},
      {"unified", unified, {{"cgroup_memory_swap_bytes", {"/swapping"}, 4096}},
       "Failed to read swap: failed to parse uint from " + unified.path() +
           "/broken/memory.swap.current: parsing \"many\": invalid syntax (reported once for this file)"},
  };
  for (const auto& c : cases) {
    GroupScrape got = scrapeWithGroup(c.dir.path(), "swap", "cgroup_memory_swap_bytes");
    EXPECT_EQ(got.printed, "") << c.name;
    EXPECT_EQ(got.samples, c.want) << c.name;
    EXPECT_EQ(got.warnings, std::vector<std::string>{c.warning}) << c.name;
    // Off, nothing of it is read.
    auto off = collectorOf(c.dir.path(), {.selection = {{"/", "/*"}, {}, 100}});
    testing::internal::CaptureStdout();
    // The trees are the ones that just gave samples with the group on, so an empty result here is
    // due to the setting alone.
    EXPECT_EQ(named(collect(*off), "cgroup_memory_swap_bytes"), std::vector<Sample>{}) << c.name;
    testing::internal::GetCapturedStdout();
  }
}

TEST(CheckCgroupRoot, WarnsAboutRootsThatReadNothing) {
  TempDir dir;
  std::string file = dir.write("file", "");
  // An empty warning means the root is accepted. The relative path is answered with the message
  // about the working directory and not with a failed stat, and a plain file is refused although
  // it exists.
  struct Case {
    std::string root;
    std::string warning;
  } cases[] = {
      {dir.path(), ""},
      {"sys/fs/cgroup", "cgroup_root \"sys/fs/cgroup\" is a relative path: it is read from the working directory"},
      {dir.path() + "/missing", "cgroup_root: stat " + dir.path() + "/missing: no such file or directory"},
      {file, "cgroup_root " + file + ": not a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(metrics::CheckCgroupRoot(c.root).message(), c.warning) << c.root;
}

}  // namespace
