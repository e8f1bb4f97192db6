/*
 * Turns a scrape part's index into its label.
 */
#include "internal/metrics/scrape_report.h"

#include "internal/metrics/families.h"

namespace metrics {

// Group indexes must stay below kWalkPart, or a group would be reported as the walk.
static_assert(kMaxGroups <= kWalkPart);

std::string_view ScrapePartName(std::size_t part, bool unified) {
  if (part == kWalkPart) return "walk";
  const Group& group = Groups()[part];
  return unified ? group.unifiedPart : group.v1Part;
}

}  // namespace metrics
