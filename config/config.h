#pragma once

#include <string>

namespace config {

// The settings record, read from the configuration file; scrape_uri is then
// replaced by the command-line value.
struct Settings {
  std::string ScrapeUri;  // scrape_uri
  bool Insecure = false;  // insecure
};

}  // namespace config
