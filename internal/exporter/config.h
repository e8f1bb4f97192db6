#pragma once

#include <cstdint>
#include <string>

#include "pkg/logger/config.h"
#include "platform/errors/error.h"

namespace exporter {

// The common configuration: built-in defaults, then the configuration file.
struct Config {
  logger::Config Logging;                // log
  std::string Address;                   // address
  std::int64_t Port = 0;                 // port
  std::string MetricsPath;               // metricsPath
};

}  // namespace exporter
