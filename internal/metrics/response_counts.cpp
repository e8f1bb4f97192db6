#include "internal/metrics/response_counts.h"

namespace metrics {

ResponseCounts& ServiceResponseCounts() {
  // Never destroyed: responses may still go out while the process exits.
  static auto* const counts = new ResponseCounts();
  return *counts;
}

}  // namespace metrics
