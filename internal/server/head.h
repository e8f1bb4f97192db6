#pragma once

// The favicon at "/favicon.ico": the built-in icon, built once and served as
// stored bytes.

#include <string>

#include "platform/http/http.h"

namespace server {

class favicon {
 public:
  // Answers every request with the icon; method, query and headers play no part.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) const;

  // The handler for a route table; it keeps its own copy of the icon.
  http::Handler Handler() const;

  // The icon file: one 32 by 32 image of 32-bit pixels, 4,286 bytes.
  const std::string& Body() const { return body; }

 private:
  friend favicon NewFavicon();
  std::string body;
};

favicon NewFavicon();

}  // namespace server
