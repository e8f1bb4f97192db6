#pragma once

// The landing page at "/": the service's name and version and links to its
// endpoints, rendered once at start-up and served as stored bytes.

#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/http/http.h"

namespace server {

struct LandingPageLinks {
  std::string Address;  // written into the page unchanged
  std::string Text;
};

struct LandingPageConfig {
  std::string CSS;  // empty: the built-in style sheet
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

class LandingPageHandler {
 public:
  LandingPageHandler() = default;

  // Answers "/" exactly with the page; every other path gets 404.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) const;

  // The handler for a route table; it keeps its own copy of the page.
  http::Handler Handler() const;

  // The rendered page.
  const std::string& Page() const { return landingPage; }

 private:
  friend errors::Result<LandingPageHandler> NewLandingPage(LandingPageConfig config);
  std::string landingPage;
};

// Renders the page. Values are inserted as they are, without HTML escaping:
// they come from the service's own configuration, not from clients.
errors::Result<LandingPageHandler> NewLandingPage(LandingPageConfig config);

}  // namespace server
