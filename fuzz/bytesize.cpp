// The byte-size reader of the log file's max_size.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/logger/bytesize.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)logger::ParseByteSize(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
