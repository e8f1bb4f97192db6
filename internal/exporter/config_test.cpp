/*
 * Tests the configuration decoder with tables of YAML texts. Outside the WebConfigKeyError test,
 * each decode runs over the same filled-in defaults, and the result or the error is compared with
 * what is expected, so a key wrongly reset shows as well as one wrongly set. Cgroup patterns,
 * listen addresses and metric groups have tests of their own because each treats a bad entry
 * differently. The extra_metrics words come from a static initialiser, which must run before the
 * cases that look them up.
 */
#include "internal/exporter/config.h"

#include <gtest/gtest.h>

#include "internal/exporter/collectors.h"

namespace {

using namespace std::chrono_literals;

// Members not named here take their own initialisers, so CgroupRoot and the lists start empty.
// Address, Port and MetricsPath differ from those of Config{}, which lets a case tell a kept value
// from a reset one.
exporter::Config defaults() {
  return exporter::Config{
      .Logging = {.Level = "debug", .LogPath = "/var/log/exporter.log", .MaxSize = "10MB", .MaxAge = 168h},
      .Address = "127.0.0.1",
      .Port = 8080,
      .MetricsPath = "/metrics",
  };
}

bool operator==(const logger::Config& a, const logger::Config& b) {
  return a.Level == b.Level && a.LogPath == b.LogPath && a.MaxSize == b.MaxSize && a.MaxAge == b.MaxAge;
}
// Listen, ExtraMetrics and the refused exclude lines are not compared here; the tests for those
// keys check them directly. A new Config member goes unnoticed by the table below until it is
// added.
bool operator==(const exporter::Config& a, const exporter::Config& b) {
  return a.Logging == b.Logging && a.Address == b.Address && a.Port == b.Port && a.MetricsPath == b.MetricsPath &&
         a.CgroupRoot == b.CgroupRoot && a.WebConfigFile == b.WebConfigFile && a.Cgroups.include == b.Cgroups.include &&
         a.Cgroups.exclude == b.Cgroups.exclude && a.Cgroups.limit == b.Cgroups.limit &&
         a.MaxConnections == b.MaxConnections && a.IdleTimeout == b.IdleTimeout && a.OpenMetrics == b.OpenMetrics &&
         a.ExporterMetrics == b.ExporterMetrics;
}

// The file is decoded over the defaults: absent keys keep them.
TEST(DecodeCommonConfig, OverDefaults) {
  struct Case {
    const char* name;
    const char* yaml;
    std::function<void(exporter::Config&)> change;  // expected change from the defaults
    // An error does not mean that nothing was applied: after a type error the other keys still
    // count, so this is checked apart from the resulting values.
    bool fails;
  } cases[] = {
      {"example file",
       "log:\n  level: info\n  log_path: /var/log/exporter.log\n  max_size: 20MB\n  max_age: 72h\n"
       "address: 0.0.0.0\nport: 9400\nmetricsPath: /metrics\ninsecure: false\n",
       [](auto& c) {
         // log_path and metricsPath repeat the defaults and need no change here; insecure belongs
         // to the settings record and is ignored by this decode.
         c.Logging.Level = "info";
         c.Logging.MaxSize = "20MB";
         c.Logging.MaxAge = 72h;
         c.Address = "0.0.0.0";
         c.Port = 9400;
       },
       false},
      {"port only", "port: 9400\n", [](auto& c) { c.Port = 9400; }, false},
      {"cgroup root", "cgroup_root: /host/sys/fs/cgroup\n", [](auto& c) { c.CgroupRoot = "/host/sys/fs/cgroup"; }, false},
      {"web config file", "web_config_file: /etc/web.yml\n", [](auto& c) { c.WebConfigFile = "/etc/web.yml"; },
       false},
      {"max connections", "max_connections: 2048\n", [](auto& c) { c.MaxConnections = 2048; }, false},
      {"max connections of the wrong type keeps the other keys", "max_connections: many\nport: 1\n",
       [](auto& c) { c.Port = 1; }, true},
      {"idle timeout", "idle_timeout: 1m30s\n", [](auto& c) { c.IdleTimeout = 90s; }, false},
      {"exporter metrics", "exporter_metrics: yes\n", [](auto& c) { c.ExporterMetrics = true; }, false},
      {"exporter metrics of the wrong type keeps the other keys", "exporter_metrics: sometimes\nport: 1\n",
       [](auto& c) { c.Port = 1; }, true},
      {"level only", "log:\n  level: info\n", [](auto& c) { c.Logging.Level = "info"; }, false},
      {"empty file", "", [](auto&) {}, false},
      {"comments only", "# nothing\n", [](auto&) {}, false},
      {"misspelt key ignored", "metricspath: /x\n", [](auto&) {}, false},
      {"later duplicate wins", "port: 1\nport: 2\n", [](auto& c) { c.Port = 2; }, false},
      {"max_age as nanoseconds", "log:\n  max_age: 3600\n", [](auto& c) { c.Logging.MaxAge = 3600ns; }, false},
      {"hex port, number-like text", "port: 0x1F90\naddress: 10\n",
       [](auto& c) {
         // 0x1F90 is 1*4096 + 15*256 + 9*16 = 8080. The plain 10 is bound to a text field, so it
         // arrives as written and is no type error.
         c.Port = 8080;
         c.Address = "10";
       },
       false},
      {"null log section", "log:\nport: 1\n",
       [](auto& c) {
         // A log key with a null value resets the whole section to logger::Config{}, while an
         // absent one keeps the defaults.
         c.Logging = {};
         c.Port = 1;
       },
       false},
      {"null document", "~\n", [](auto& c) { c = {}; }, false},
      {"type error keeps the other keys", "port: \"8080\"\nlog:\n  max_age: 7d\naddress: a\n",
       [](auto& c) { c.Address = "a"; }, true},
      {"syntax error applies nothing", "port: 1\naddress: \"open\n", [](auto&) {}, true},
  };
  for (const auto& c : cases) {
    exporter::Config got = defaults();
    exporter::Config want = defaults();
    // The change goes onto a second copy of the defaults, so a compared member that the case does
    // not mention must come through untouched.
    c.change(want);
    errors::Error err = exporter::DecodeCommonConfig(c.yaml, got);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.name << ": " << err.message();
    EXPECT_TRUE(got == want) << c.name;
  }
}

// Both bad values are reported from one decode, in line order under a single heading, so decoding
// has to go on after the first.
TEST(DecodeCommonConfig, TypeErrorMessage) {
  exporter::Config got = defaults();
  errors::Error err = exporter::DecodeCommonConfig("port: \"8080\"\nlog:\n  max_age: 7d\n", got);
  EXPECT_EQ(err.message(),
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!str `8080` into int64\n"
            "  line 3: cannot unmarshal !!str `7d` into duration");
}

// A wrong pattern or limit is named with its line and every other key still
// applies. A wrong limit keeps the default; a wrong pattern is dropped alone,
// and a wrong exclude pattern's line is kept, for the root alone to be
// exported.
TEST(DecodeCommonConfig, CgroupsSection) {
  // The pattern is 199 + 2 + 2 = 203 bytes. Its two-byte character covers bytes 200 and 201, so a
  // cut at 200 would split it and the quote stops at 199.
  const std::string longPattern = "cgroups:\n  include: [\"" + std::string(199, 'x') + "\u00e9yz\", /a]\n";
  struct Case {
    const char* yaml;
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    std::vector<std::uint32_t> refusedExclude;
    // defaults() sets no limit, so 1000 is what Selection starts with; a refused limit such as 0
    // must leave it there.
    std::int64_t limit;
    // Where a case has an error, a port of 1 shows that the key after the bad one was still read;
    // 8080 is the default.
    std::int64_t port;
    std::string err;  // the error lines after the heading, or empty
  } cases[] = {
      {"cgroups:\n  include: [\"/system.slice/*.service\", \"/kubepods.slice/**\"]\n"
       "  exclude: [\"/system.slice/systemd-*\"]\n  limit: 50\n",
       {"/system.slice/*.service", "/kubepods.slice/**"}, {"/system.slice/systemd-*"}, {}, 50, 8080, ""},
      {"cgroups:\n  include: [/]\n", {"/"}, {}, {}, 1000, 8080, ""},
      {"cgroups:\nport: 1\n", {}, {}, {}, 1000, 1, ""},
      {"cgroups:\n  include:\n    - /a\n    - b/*\n    - /c**\n  limit: 5\nport: 1\n", {"/a"}, {}, {}, 5, 1,
       "line 4: cgroup pattern \"b/*\" does not start with /\n"
       "  line 5: cgroup pattern \"/c**\" has ** inside a segment"},
      {"cgroups:\n  exclude: [\"/a/\", /b]\n  include: [/a]\n", {"/a"}, {"/b"}, {2}, 1000, 8080,
       "line 2: cgroup pattern \"/a/\" has an empty segment"},
      {"cgroups:\n  include: [/a]\n  exclude: /b\n", {"/a"}, {}, {3}, 1000, 8080,
       "line 3: cannot unmarshal !!str `/b` into []string"},
      {"cgroups:\n  include: [/a]\n  limit: 0\nport: 1\n", {"/a"}, {}, {}, 1000, 1,
       "line 3: cgroups limit 0 is not a positive integer"},
      {"cgroups:\n  limit: -3\n", {}, {}, {}, 1000, 8080, "line 2: cgroups limit -3 is not a positive integer"},
      {"cgroups:\n  limit: lots\n", {}, {}, {}, 1000, 8080, "line 2: cannot unmarshal !!str `lots` into int64"},
      // A long pattern is quoted up to 200 bytes, never inside a character.
      {longPattern.c_str(), {"/a"}, {}, {}, 1000, 8080,
       "line 2: cgroup pattern \"" + std::string(199, 'x') + "\"... (203 bytes) does not start with /"},
  };
  for (const auto& c : cases) {
    exporter::Config got = defaults();
    errors::Error err = exporter::DecodeCommonConfig(c.yaml, got);
    // The heading and the first indent are added here; further lines in err carry their own two
    // spaces.
    EXPECT_EQ(err.message(), c.err.empty() ? "" : "yaml: unmarshal errors:\n  " + c.err) << c.yaml;
    EXPECT_EQ(got.Cgroups.include, c.include) << c.yaml;
    EXPECT_EQ(got.Cgroups.exclude, c.exclude) << c.yaml;
    EXPECT_EQ(got.Cgroups.refusedExcludeLines, c.refusedExclude) << c.yaml;
    EXPECT_EQ(got.Cgroups.limit, c.limit) << c.yaml;
    EXPECT_EQ(got.Port, c.port) << c.yaml;
  }
}

// One wrong address keeps the whole list as it was, beside the other keys.
TEST(DecodeCommonConfig, Listen) {
  struct Case {
    const char* yaml;
    // The default list is empty, so a refused list shows as empty too: the good address beside
    // "::1:9400" is not kept, unlike a good cgroup pattern beside a bad one.
    std::vector<std::string> listen;
    std::int64_t port;
    std::string err;  // the error line after the heading, or empty
  } cases[] = {
      {"listen: [\"127.0.0.1:9400\", \"[::1]:9400\"]\n", {"127.0.0.1:9400", "[::1]:9400"}, 8080, ""},
      {"listen:\n  - :9400\n  - localhost:0\n", {":9400", "localhost:0"}, 8080, ""},
      {"listen: []\n", {}, 8080, ""},
      {"listen: [\"127.0.0.1:9400\", \"::1:9400\"]\nport: 1\n", {}, 1,
       "line 1: listen: address ::1:9400: too many colons in address"},
      {"listen:\n  - 127.0.0.1\n", {}, 8080, "line 2: listen: address 127.0.0.1: missing port in address"},
      {"listen: [\"[::1]:65536\"]\n", {}, 8080, "line 1: listen: address 65536: invalid port"},
      {"listen: \"127.0.0.1:9400\"\n", {}, 8080,
       "line 1: cannot unmarshal !!str `127.0.0...` into []string"},
  };
  for (const auto& c : cases) {
    exporter::Config got = defaults();
    errors::Error err = exporter::DecodeCommonConfig(c.yaml, got);
    EXPECT_EQ(err.message(), c.err.empty() ? "" : "yaml: unmarshal errors:\n  " + c.err) << c.yaml;
    EXPECT_EQ(got.Listen, c.listen) << c.yaml;
    EXPECT_EQ(got.Port, c.port) << c.yaml;
  }
}

// The words the collectors register while the process initialises, here in
// two calls as two collectors would: the error lists them in that order.
[[maybe_unused]] const bool wordsRegistered = [] {
  // The registry copies the views and not their characters, so the words must outlive every
  // lookup, as these literals do.
  static constexpr std::string_view kFirst[] = {"pressure", "throttling"};
  static constexpr std::string_view kSecond[] = {"oom", "limits", "working_set"};
  exporter::RegisterExtraMetricsWords(kFirst);
  exporter::RegisterExtraMetricsWords(kSecond);
  // The value only gives the constant something to hold; the initialiser is there for the two
  // calls above.
  return true;
}();

// An unknown group is named with its line; the known names beside it still
// apply, and so do the other keys.
TEST(DecodeCommonConfig, ExtraMetrics) {
  struct Case {
    const char* yaml;
    // For oom, psi and limits the checked decode refuses the list, then the unchecked retry reads
    // three names and drops psi. "Throttling" matches no word because the comparison is
    // case-sensitive, which leaves nothing.
    std::vector<std::string> want;
    std::string err;  // "*": any error
  } cases[] = {
      {"extra_metrics: [pressure, throttling, oom, limits, working_set]\n",
       {"pressure", "throttling", "oom", "limits", "working_set"}, ""},
      {"extra_metrics: []\n", {}, ""},
      {"extra_metrics:\n", {}, ""},
      {"port: 1\n", {}, ""},
      {"extra_metrics:\n  - oom\n  - psi\n  - limits\n", {"oom", "limits"},
       "line 3: extra_metrics: unknown group \"psi\" (known: pressure, throttling, oom, limits, working_set)"},
      {"extra_metrics: [Throttling]\n", {},
       "line 1: extra_metrics: unknown group \"Throttling\" (known: pressure, throttling, oom, limits, working_set)"},
      {"extra_metrics: oom\n", {}, "line 1: cannot unmarshal !!str `oom` into []string"},
      {"extra_metrics: [oom, psi\n", {}, "*"},  // a syntax error: nothing applies
  };
  for (const auto& c : cases) {
    exporter::Config got = defaults();
    errors::Error err = exporter::DecodeCommonConfig(c.yaml, got);
    // A syntax error only has to exist, so the case does not depend on the parser's wording.
    if (c.err == "*") {
      EXPECT_TRUE(err) << c.yaml;
    } else {
      EXPECT_EQ(err.message(), c.err.empty() ? "" : "yaml: unmarshal errors:\n  " + c.err) << c.yaml;
    }
    EXPECT_EQ(got.ExtraMetrics, c.want) << c.yaml;
  }
}

// Only a web_config_file that is there and unreadable stops start-up; a
// broken file as a whole keeps the old rule (defaults).
TEST(WebConfigKeyError, OnlyTheKeyItself) {
  struct Case {
    const char* name;
    const char* yaml;
    // A bad port and broken syntax must both give false: the port is not bound in this decode, and
    // broken syntax already fails the decode without fields.
    bool fails;
  } cases[] = {
      {"text", "web_config_file: /etc/web.yml\n", false},
      {"absent", "port: 1\n", false},
      {"other key of the wrong type", "port: [1]\n", false},
      {"syntax error", "web_config_file: [\n", false},
      {"sequence", "web_config_file: [a]\nport: 1\n", true},
      {"mapping", "web_config_file:\n  path: a\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(exporter::WebConfigKeyError(c.yaml)), c.fails) << c.name;
  }
}

}  // namespace
