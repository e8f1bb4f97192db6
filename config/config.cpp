/*
 * Holds the pointers the option parser hands out for two options. RegisterOptions has to run
 * first, then the parse, since CheckOptions dereferences both pointers without a null test.
 */
#include "config/config.h"

#include "pkg/logger/logger.h"
#include "pkg/utils/http.h"
#include "platform/flags/flags.h"

namespace config {
namespace {

const std::string defaultScrapeUri;
OptionValues values;

}  // namespace

void RegisterOptions(flags::Application& app) {
  values.ScrapeUri = app.Flag("scrape_uri", "Scrape URI").Short('s').String();
  values.Insecure = app.Flag("insecure", "Ignore server certificate if using https, Default: false.").Bool();
}

const OptionValues& Options() { return values; }

void CheckOptions() {
  if (!values.ScrapeUri->empty()) {
    // The replacement goes through the stored pointer, so later readers of Options() see it too.
    if (auto err = utils::ValidateURI(*values.ScrapeUri)) {
      logger::Warnf("Invalid scrape uri: {}", err);
      logger::Warnf("Use default scrape uri: {}", defaultScrapeUri);
      *values.ScrapeUri = defaultScrapeUri;
    }
  }
  if (*values.Insecure) logger::Warnf("Insecure mode enabled, this is not recommended for production use.");
}

}  // namespace config
