/*
 * Turns the YAML configuration into the common Config and the separate Settings record. The
 * helpers build field tables that bind each key to a member's address and attach checks; the
 * decoder writes through them. RegisterOptions comes before flag parsing, which settles the path
 * that ConfigPath returns and Unpack opens. DecodeCommonConfig and WebConfigKeyError take the
 * file's bytes instead, and each may decode them twice with different tables.
 */
#include "internal/exporter/config.h"

#include <fmt/format.h>
#include <unistd.h>

#include "internal/exporter/collectors.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/file.h"
#include "platform/flags/flags.h"
#include "platform/http/http.h"
#include "platform/text/text.h"
#include "platform/yaml/yaml.h"

namespace exporter {
namespace {

const std::string defaultConfigPath = "/etc/kelvo-exporter/cellwarden.yaml";
std::string* configPath = nullptr;

yaml::Fields loggingFields(logger::Config& c) {
  return yaml::Fields("logger.Config")
      .Text("level", &c.Level)
      .Text("log_path", &c.LogPath)
      .Text("max_size", &c.MaxSize)
      .Duration("max_age", &c.MaxAge);
}

// A pattern may be as long as the file; its error line quotes its start.
constexpr std::size_t kMaxQuotedPattern = 200;

std::string patternRefusal(std::string_view pattern) {
  std::string why = PatternError(pattern);
  if (why.empty()) return why;
  // The cut falls on a character boundary at or below the limit: 199 ASCII bytes followed by a
  // two-byte character are quoted as 199 bytes, and the full size is given after them.
  std::string_view quoted = text::CutAtRune(pattern, kMaxQuotedPattern);
  if (quoted.size() == pattern.size()) return fmt::format("cgroup pattern \"{}\" {}", pattern, why);
  return fmt::format("cgroup pattern \"{}\"... ({} bytes) {}", quoted, pattern.size(), why);
}

yaml::Fields cgroupsFields(Selection& s) {
  return yaml::Fields("exporter.Cgroups")
      .TextListDroppingRefused("include", &s.include, patternRefusal)
      .TextListDroppingRefused("exclude", &s.exclude, patternRefusal, &s.refusedExcludeLines)
      .Int("limit", &s.limit, [](std::int64_t limit) {
        // An empty string accepts the value: 1 passes, while 0 or -3 becomes an error line and
        // leaves the earlier limit.
        return limit > 0 ? std::string() : fmt::format("cgroups limit {} is not a positive integer", limit);
      });
}

yaml::Fields commonFields(Config& c) {
  return yaml::Fields("exporter.Config")
      .Map("log", loggingFields(c.Logging), [&c] { c.Logging = logger::Config{}; })
      .Text("address", &c.Address)
      .Int("port", &c.Port)
      .Text("metricsPath", &c.MetricsPath)
      .Text("cgroup_root", &c.CgroupRoot)
      .Text("web_config_file", &c.WebConfigFile)
      .Int("max_connections", &c.MaxConnections)
      .Duration("idle_timeout", &c.IdleTimeout)
      .Map("cgroups", cgroupsFields(c.Cgroups), [&c] { c.Cgroups = Selection{}; })
      .Bool("openmetrics", &c.OpenMetrics)
      .TextList("listen", &c.Listen, [](std::string_view address) {
        std::string why = http::ListenAddressRefusal(address);
        // The prefix goes only onto a real refusal, since a non-empty string would refuse a good
        // address.
        return why.empty() ? why : "listen: " + why;
      })
      .TextList("extra_metrics", &c.ExtraMetrics, [](std::string_view name) { return ExtraMetricsWordError(name); })
      .Bool("exporter_metrics", &c.ExporterMetrics);
}

yaml::Fields settingsFields(config::Settings& s) {
  return yaml::Fields("config.Settings").Text("scrape_uri", &s.ScrapeUri).Bool("insecure", &s.Insecure);
}

}  // namespace

void RegisterOptions(flags::Application& app) {
  app.HelpFlag().Short('h');
  configPath = app.Flag("config", "Configuration file").Short('c').Default(defaultConfigPath).String();
}

const std::string& ConfigPath() { return configPath != nullptr ? *configPath : defaultConfigPath; }

errors::Error DecodeCommonConfig(std::string_view content, Config& config) {
  // The callback serves a null document: "~" resets config to Config{}, not to the defaults the
  // caller filled in.
  errors::Error err = yaml::Unmarshal(content, commonFields(config), [&config] { config = Config{}; });
  // An unknown group name keeps the checked list from applying; the known
  // names in it still do.
  if (err) {
    // Starting from the present list keeps it when the key is absent. The retry has no word check,
    // so [oom, psi] is read whole and then loses psi; a syntax error or a value that is no list
    // fails again and leaves the list alone.
    std::vector<std::string> names = config.ExtraMetrics;
    if (!yaml::Unmarshal(content, yaml::Fields("exporter.Config").TextList("extra_metrics", &names))) {
      std::erase_if(names, [](const std::string& name) { return !IsExtraMetricsWord(name); });
      config.ExtraMetrics = std::move(names);
    }
  }
  return err;
}

errors::Error WebConfigKeyError(std::string_view content) {
  // A record with no fields meets only syntax errors.
  if (yaml::Unmarshal(content, yaml::Fields("exporter.Config"))) return {};
  // The syntax is sound here, so an error from this second decode can come only from
  // web_config_file itself.
  std::string ignored;
  return yaml::Unmarshal(content, yaml::Fields("exporter.Config").Text("web_config_file", &ignored));
}

errors::Error Unpack(config::Settings& target) {
  const std::string& path = ConfigPath();
  if (!utils::FileExists(path)) {
    logger::Errorf("{} file not found", path);
    logger::Debugf("Use default config");
    // A missing file counts as success and leaves target as the caller set it.
    return {};
  }
  auto [fd, err] = utils::OpenFile(path);
  if (err) {
    logger::Error("Failed to open config file: ", err);
    return err;
  }
  errors::Error decodeErr =
      yaml::DecodeFirst(fd, path, settingsFields(target), [&target] { target = config::Settings{}; });
  ::close(fd);
  return decodeErr;
}

}  // namespace exporter
