#pragma once

#include <string_view>

#include "platform/errors/error.h"

namespace utils {

// Checks that text is usable as the scrape URI: it must parse as an HTTP
// request target (an absolute URI or an absolute path) and name the http or
// https scheme. Errors read "invalid URI format: <reason>" (wrapping the
// parser's error) or "unsupported scheme: <scheme>" with the scheme in lower
// case, empty for an absolute path.
errors::Error ValidateURI(std::string_view text);

}  // namespace utils
