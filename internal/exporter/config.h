#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "internal/exporter/selection.h"
#include "platform/duration/duration.h"
#include "pkg/logger/config.h"
#include "platform/errors/error.h"

namespace flags {
class Application;
}

namespace exporter {

// The common configuration: built-in defaults, then the configuration file.
struct Config {
  logger::Config Logging;    // log
  std::string Address;       // address
  std::int64_t Port = 0;     // port
  std::string MetricsPath;   // metricsPath
  std::string CgroupRoot{};  // cgroup_root; empty: /sys/fs/cgroup, with no warning
  // web_config_file: TLS, basic authentication and response headers, in the
  // exporters' common format; empty: plain HTTP, open to all.
  std::string WebConfigFile{};
  // cgroups: the cgroups exported beside or instead of the root; none
  // included: the root alone.
  Selection Cgroups{};
  // max_connections: open connections at most, below what the descriptor
  // limit allows; 0: that figure alone.
  std::int64_t MaxConnections = 0;
  // idle_timeout: how long a keep-alive connection may wait for its next
  // request; 0: two minutes.
  duration::Duration IdleTimeout{};
  bool OpenMetrics = false;  // openmetrics: OpenMetrics text to scrapers that prefer it
  // listen: "host:port" addresses served alike; when not empty they replace
  // address and port.
  std::vector<std::string> Listen{};
  // extra_metrics: the groups of families added to the usage ones, by the
  // words the collectors register; none: the usage ones alone.
  std::vector<std::string> ExtraMetrics{};
  // exporter_metrics: the service's own families beside the cgroup ones
  // (build, per-source scrape cost and success, responses by status code).
  bool ExporterMetrics = false;
};

// Declares the config option (and gives help its short name).
void RegisterOptions(flags::Application& app);
// The configuration file named by the config option.
const std::string& ConfigPath();

// Decodes a whole file's bytes over config: keys that are absent keep their
// value; after a type error every other key is still applied; after a
// syntax error nothing is.
errors::Error DecodeCommonConfig(std::string_view content, Config& config);

// The error of a web_config_file value that is there but cannot be read
// (not text), in a file whose syntax is sound. Such a file still starts
// the service with the other keys, but never without the protection the
// operator asked for.
errors::Error WebConfigKeyError(std::string_view content);

// Reads the settings record from the configuration file, as a stream.
errors::Error Unpack(config::Settings& target);

}  // namespace exporter
