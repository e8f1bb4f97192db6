#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.h"

namespace http::detail {

// The reason phrase of a status code, or "" for a code without one.
std::string_view StatusText(int status);

struct ResponseFraming {
  bool keepAlive;  // in: the connection may stay open; out: also the handler's say
  bool sendBody;   // out: the body buffer follows the head on the wire
};

// Appends the status line and header block of w's response for a request
// of the given version (10 or 11). Content-Length always reflects the body
// (also for HEAD, which sends no body), except for statuses that have none;
// Content-Length, Transfer-Encoding and Connection set by the handler are
// replaced by the server's own, and a Date is added unless the handler set one.
// The extra fields follow the handler's, each unless the response has it.
void AppendResponseHead(std::string& out, const ResponseWriter& w, unsigned version, bool isHead,
                        ResponseFraming& framing,
                        const std::vector<std::pair<std::string, std::string>>& extra = {});

}  // namespace http::detail
