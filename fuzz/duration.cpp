// The duration reader; whatever it accepts, its short form reads back to the
// same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/duration/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto [value, err] = duration::Parse(input);
  if (err) return 0;
  auto [again, againErr] = duration::Parse(duration::Format(value));
  if (againErr || again != value) std::abort();
  return 0;
}
