#include "internal/metrics/scrape_report.h"

namespace metrics {

ScrapeReport& ThreadScrapeReport() {
  thread_local ScrapeReport report;
  return report;
}

std::string_view ScrapePartName(ScrapePart part, bool unified) {
  constexpr std::string_view kNames[kScrapePartCount] = {"cpu",      "memory",     "blkio",  "walk",       "pressure",
                                                         "throttling", "oom",      "limits", "working_set"};
  if (part == ScrapePart::IO && unified) return "io";
  return kNames[static_cast<std::size_t>(part)];
}

}  // namespace metrics
