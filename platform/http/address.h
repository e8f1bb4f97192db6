#pragma once

#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace http::detail {

struct HostPort {
  std::string host;  // without brackets; empty for every local address
  unsigned short port = 0;
};

// Splits "host:port" ("[v6]:port" for IPv6). An empty port means 0, any
// port the system picks. Errors read like "address ::1:80: too many colons
// in address".
errors::Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace http::detail
