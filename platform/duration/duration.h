#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace duration {

using Duration = std::chrono::nanoseconds;

// Reads the usual duration syntax: an optional sign, then one or more
// groups of a decimal number (fraction allowed) directly followed by a unit
// (ns, us, µs, μs, ms, s, m, h); "0" alone is zero. Values beyond the signed
// 64-bit nanosecond range are rejected.
errors::Result<Duration> Parse(std::string_view text);

// The short form: 1s, 1m30s, 500ms, 1.5µs, 2h0m0s, 0s.
std::string Format(Duration d);

}  // namespace duration
