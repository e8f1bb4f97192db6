#pragma once

#include <string>

#include "platform/errors/error.h"

namespace utils {

// True exactly when the status query of path succeeds.
bool FileExists(const std::string& path);

}  // namespace utils

namespace utils {

// The whole file, at most maxBytes of it. Errors read "open <path>: <reason>"
// or "read <path>: <reason>". A FIFO without a writer reads as empty instead
// of blocking.
errors::Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes);

// Opens path for reading (same FIFO rule); the caller closes the descriptor.
errors::Result<int> OpenFile(const std::string& path);

}  // namespace utils
