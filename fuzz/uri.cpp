// The scrape URI check.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/utils/http.h"

// Hands the raw input, NUL bytes included, to utils::ValidateURI as one view and discards the
// result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)utils::ValidateURI(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
