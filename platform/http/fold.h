#pragma once

#include <boost/beast/core/string.hpp>
#include <string_view>

namespace http::detail {

// Field names and tokens compare ASCII case-insensitively: Beast's compare,
// taking the standard string_view (Beast 1.74 has Boost's own).
inline bool EqualFold(std::string_view a, std::string_view b) {
  return boost::beast::iequals(boost::beast::string_view(a.data(), a.size()),
                               boost::beast::string_view(b.data(), b.size()));
}

}  // namespace http::detail
