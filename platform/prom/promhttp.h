#pragma once

// Serving one scrape over HTTP: gather, negotiate, encode, compress.

#include <memory>

#include "platform/http/http.h"
#include "platform/prom/prom.h"

namespace prom {

// What a scrape may answer with beyond the formats always offered.
struct ServeOptions {
  bool openMetrics = false;  // OpenMetrics text, to clients that prefer it
};

// Gathers from g and answers r through w. On a gathering error: status 500,
// Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff" and the error's text. Otherwise status 200 with the families in
// the format and compression the request's Accept and Accept-Encoding ask
// for (text and no compression by default). Keeps no state between calls,
// only memory to reuse, and may run concurrently; it blocks for as long as
// the collectors do, so it belongs on a worker thread. The body is that
// memory, lent to w until w is reset or destroyed.
void ServeMetrics(const Gatherer& g, http::ResponseWriter& w, const http::Request& r, ServeOptions options = {});

// A handler that calls ServeMetrics with g.
http::Handler HandlerFor(std::shared_ptr<const Gatherer> g);

}  // namespace prom
