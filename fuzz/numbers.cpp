// The integer and floating-point readers of the option parser: the Int64
// option reader (a decimal floating-point number truncated toward zero) and
// the COLUMNS reader of the usage layout.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/flags/detail.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)flags::detail::ReadInt64(text);
  (void)flags::detail::OutputWidth(std::optional<std::string>(text), 0);
  if (size < 4096) (void)flags::detail::Wrap(text, static_cast<std::int64_t>(size % 97));
  return 0;
}
