/*
 * Pins the landing page in two ways: the rendered text and the answers over HTTP. The first tests
 * build pages through mustPage and look at the string itself, once as a complete document and
 * otherwise by fragments. The last one sends a table of requests through the handler and through
 * its route form, and expects the stored page at "/" and a plain-text 404 elsewhere.
 */
#include "internal/server/landpage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Uses EXPECT because a fatal gtest assertion can only stand in a function returning void. A
// failed construction is therefore reported here, while the test goes on with whatever page came
// back.
LandingPageHandler mustPage(LandingPageConfig config) {
  auto [page, err] = NewLandingPage(std::move(config));
  EXPECT_FALSE(err) << err.message();
  return page;
}

// The shape of configuration that start-up passes: an empty style sheet, which selects the
// built-in one, and a single link.
LandingPageConfig serviceConfig(std::string metricsPath) {
  return LandingPageConfig{
      .CSS = "",
      .Name = "cellwarden",
      .Links = {LandingPageLinks{.Address = std::move(metricsPath), .Text = "Metrics"}},
      .Version = "1.0.0",
  };
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

TEST(NewLandingPageTest, RendersTheWholeDocumentWithValuesUnescaped) {
  // The name, a link address, a link text and the version all hold characters that HTML escaping
  // would change, so adding escaping anywhere would break this comparison.
  auto page = mustPage(LandingPageConfig{
      .CSS = "h1 { color: red; }",
      .Name = "a&b <x>",
      .Links = {{"/m?a=1&b=2", "One"}, {"/two", "<b>Two</b>"}},
      .Version = "2.0 \"beta\"",
  });
  EXPECT_EQ(page.Page(),
            "\n<!DOCTYPE html>\n"
            "<html>\n"
            "<head>\n"
            "\t<meta charset=\"UTF-8\">\n"
            "\t<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
            "\t<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n"
            "\t<title>a&b <x></title>\n"
            "\t<style>h1 { color: red; }</style>\n"
            "</head>\n"
            "<body>\n"
            "\t<h1>a&b <x></h1>\n"
            "\t<ul>\n"
            "\t\t<li><a href=\"/m?a=1&b=2\">One</a></li>\n"
            "\t\t<li><a href=\"/two\"><b>Two</b></a></li>\n"
            "\t</ul>\n"
            "\t<p class=\"version\">Version: 2.0 \"beta\"</p>\n"
            "</body>\n"
            "</html>\n");
}

TEST(NewLandingPageTest, ServicePageLinksOnlyTheMetricsPath) {
  for (const std::string path : {"/metrics", "/stats"}) {
    const auto page = mustPage(serviceConfig(path)).Page();
    EXPECT_THAT(page, HasSubstr("<title>cellwarden</title>")) << path;
    EXPECT_THAT(page, HasSubstr("<h1>cellwarden</h1>")) << path;
    EXPECT_THAT(page, HasSubstr("<li><a href=\"" + path + "\">Metrics</a></li>")) << path;
    // Style rules are written as "li {", so the built-in sheet adds nothing to this count.
    EXPECT_EQ(countOf(page, "<li>"), 1) << path;
    EXPECT_THAT(page, HasSubstr("<p class=\"version\">Version: 1.0.0</p>")) << path;
  }
}

TEST(NewLandingPageTest, EmptyStyleMeansTheBuiltInSheet) {
  const auto page = mustPage(serviceConfig("/metrics")).Page();
  const auto begin = page.find("<style>");
  const auto end = page.find("</style>");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // 7 is the length of "<style>", so the cut holds only the text between the tags.
  const auto css = page.substr(begin + 7, end - begin - 7);
  EXPECT_GT(css.size(), 4000u);
  for (const char* part : {"linear-gradient(45deg, #6e7dff, #00b5e2", "@media (max-width: 768px)",
                           "font-family: Arial, sans-serif", "animation: sky 8s", "@keyframes"}) {
    EXPECT_THAT(css, HasSubstr(part));
  }
  // "body {" opens one rule in the still copy and one in the moving copy.
  EXPECT_EQ(countOf(css, "body {"), 2) << "the rule set comes twice";
  // The text was cut at the first complete closing tag, so this looks for variants such as one
  // with a space before the bracket, which would also end the style element in a browser.
  EXPECT_THAT(css, Not(HasSubstr("</style")));
}

TEST(LandingPageHandlerTest, ServesThePageOnlyAtTheRoot) {
  const auto handler = mustPage(serviceConfig("/metrics"));
  const http::Handler asRoute = handler.Handler();
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* query;
    bool page;
  };
  const std::vector<Case> cases = {
      {"root", "GET", "/", "", true},
      {"query is ignored", "GET", "/", "x=1", true},
      {"method is ignored", "POST", "/", "", true},
      {"HEAD", "HEAD", "/", "", true},
      {"another file", "GET", "/index.html", "", false},
      {"metrics subtree", "GET", "/metrics/", "", false},
      {"empty path", "GET", "", "", false},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    r.path = c.path;
    r.rawQuery = c.query;
    // Builds the request target as a client would send it: "/" with "x=1" gives "/?x=1", and an
    // empty query adds no question mark.
    r.target = std::string(c.path) + (*c.query ? std::string("?") + c.query : "");
    // Both ways in must give the same answer, so each case runs directly and through the copy held
    // by the route.
    for (bool viaRoute : {false, true}) {
      http::ResponseWriter w;
      if (viaRoute) {
        asRoute(w, r);
      } else {
        handler.ServeHTTP(w, r);
      }
      SCOPED_TRACE(std::string(c.name) + (viaRoute ? " (route handler)" : ""));
      if (c.page) {
        EXPECT_EQ(w.Status(), 200);
        EXPECT_EQ(w.header().Get("Content-Type"), "text/html; charset=UTF-8");
        EXPECT_EQ(w.BodyView(), handler.Page());
      } else {
        EXPECT_EQ(w.Status(), 404);
        EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(w.BodyView(), "404 page not found\n");
      }
    }
  }
}

}  // namespace
}  // namespace server
