#pragma once

#include <string>

#include "platform/duration/duration.h"

namespace logger {

// The log section of the configuration (key "log").
struct Config {
  std::string Level;        // level
  std::string LogPath;      // log_path
  std::string MaxSize;      // max_size, a byte-size text such as "10MB"
  duration::Duration MaxAge{};  // max_age
};

}  // namespace logger
