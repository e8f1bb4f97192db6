// The Accept header: any text yields one of the formats and a known escaping.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/prom/exposition.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view accept(reinterpret_cast<const char*>(data), size);
  // Each header is tried with OpenMetrics withheld and then offered, because the last check
  // depends on the offer.
  for (bool offerOpenMetrics : {false, true}) {
    const prom::NegotiatedFormat negotiated = prom::NegotiateFormat(accept, offerOpenMetrics);
    const std::string_view e = negotiated.escaping;
    if (e != "underscores" && e != "allow-utf-8" && e != "dots" && e != "values") std::abort();
    if (prom::ContentType(negotiated).empty()) std::abort();
    const bool openMetrics = negotiated.format == prom::Format::OpenMetrics ||
                             negotiated.format == prom::Format::OpenMetricsDraft;
    // The rule runs one way: an OpenMetrics result needs the offer, but with the offer made
    // another format is still accepted.
    if (openMetrics && !offerOpenMetrics) std::abort();
  }
  return 0;
}
