// The Accept header: any text yields one of the formats and a known escaping.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/prom/exposition.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view accept(reinterpret_cast<const char*>(data), size);
  const prom::NegotiatedFormat negotiated = prom::NegotiateFormat(accept);
  const std::string_view e = negotiated.escaping;
  if (e != "underscores" && e != "allow-utf-8" && e != "dots" && e != "values") std::abort();
  if (prom::ContentType(negotiated).empty()) std::abort();
  return 0;
}
