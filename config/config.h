#pragma once

#include <string>

namespace flags {
class Application;
}

namespace config {

// The settings record, read from the configuration file; scrape_uri is then
// replaced by the command-line value.
struct Settings {
  std::string ScrapeUri;  // scrape_uri
  bool Insecure = false;  // insecure
};

// The values of the options this module declares; stable after the parse.
struct OptionValues {
  std::string* ScrapeUri = nullptr;
  bool* Insecure = nullptr;
};

// Declares scrape_uri and insecure in the option table.
void RegisterOptions(flags::Application& app);
const OptionValues& Options();

// The checks that run right after the parse: a scrape URI that does not
// validate is replaced by the default (empty) one; insecure mode is warned about.
void CheckOptions();

}  // namespace config
