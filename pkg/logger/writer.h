#pragma once

#include <cstddef>
#include <string_view>

#include "platform/errors/error.h"

namespace logger {

// The output of the process logger: receives each finished line, one call per
// line, always under the logger's mutex.
class Writer {
 public:
  virtual ~Writer() = default;
  // Returns the number of bytes written; on failure the error says why. A
  // writer may report an error for a line it still managed to write.
  virtual errors::Result<std::size_t> Write(std::string_view line) = 0;
};

}  // namespace logger
