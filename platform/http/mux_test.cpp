#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/http/http.h"

namespace http {
namespace {

Handler named(std::string name) {
  return [name](ResponseWriter& w, const Request&) { w.Write(name); };
}

class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mux.Handle("/", named("root")));
    ASSERT_FALSE(mux.Handle("/metrics", named("metrics")));
    ASSERT_FALSE(mux.Handle("/static/", named("static")));
    ASSERT_FALSE(mux.Handle("/static/deep/", named("deep")));
    ASSERT_FALSE(mux.Handle("/both", named("both")));
    ASSERT_FALSE(mux.Handle("/both/", named("both/")));
    ASSERT_FALSE(mux.HandleBlocking("/slow", named("slow")));
  }

  ResponseWriter serve(std::string method, std::string path, std::string query = "") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.rawQuery = std::move(query);
    ResponseWriter w;
    mux.ServeHTTP(w, r);
    return w;
  }

  ServeMux mux;
};

TEST_F(MuxTest, RoutingTable) {
  struct Case {
    std::string method;
    std::string path;
    std::string query;
    int status;
    std::string handlerOrLocation;  // the body of a handler, or the Location of a 301
  };
  const Case cases[] = {
      {"GET", "/", "", 200, "root"},
      {"GET", "/metrics", "x=1", 200, "metrics"},
      {"POST", "/metrics", "", 200, "metrics"},
      {"DELETE", "/metrics", "", 200, "metrics"},
      {"GET", "/metrics/", "", 200, "root"},
      {"GET", "/index.html", "", 200, "root"},
      {"GET", "/static/a/b", "", 200, "static"},
      {"GET", "/static/", "", 200, "static"},
      {"GET", "/static/deep/x", "", 200, "deep"},
      {"GET", "/static/deeper", "", 200, "static"},
      {"GET", "/both", "", 200, "both"},
      {"GET", "/both/", "", 200, "both/"},
      // cleaning, with the query kept
      {"GET", "//metrics", "", 301, "/metrics"},
      {"GET", "/a/../metrics", "name=v&x", 301, "/metrics?name=v&x"},
      {"GET", "/./metrics", "", 301, "/metrics"},
      {"GET", "/metrics/.", "", 301, "/metrics/"},
      {"GET", "/static//x/", "", 301, "/static/x/"},
      {"GET", "", "", 301, "/"},
      // a subtree root without its final "/"
      {"GET", "/static", "", 301, "/static/"},
      {"HEAD", "/static", "a=b", 301, "/static/?a=b"},
      {"GET", "/static/deep", "", 301, "/static/deep/"},
      {"GET", "//static", "", 301, "/static/"},
      // the Location is escaped again
      {"GET", "/a b//\xff", "q=%20", 301, "/a%20b/%FF?q=%20"},
      // CONNECT paths are routed as they are
      {"CONNECT", "//metrics", "", 200, "root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + "?" + c.query);
    ResponseWriter w = serve(c.method, c.path, c.query);
    EXPECT_EQ(w.Status(), c.status);
    if (c.status == 301) {
      EXPECT_EQ(w.header().Get("Location"), c.handlerOrLocation);
    } else {
      EXPECT_EQ(w.BodyView(), c.handlerOrLocation);
      EXPECT_FALSE(w.header().Has("Location"));
    }
  }
}

TEST_F(MuxTest, RedirectBodyOnlyForGetAndHead) {
  ResponseWriter get = serve("GET", "/static", "a=1&b=<x>");
  EXPECT_EQ(get.header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.BodyView(), "<a href=\"/static/?a=1&amp;b=&lt;x&gt;\">Moved Permanently</a>.\n\n");
  // HEAD gets the GET body's length; the server leaves the body off.
  EXPECT_EQ(serve("HEAD", "/static").BodyView(), serve("GET", "/static").BodyView());

  ResponseWriter post = serve("POST", "//metrics");
  EXPECT_EQ(post.Status(), 301);
  EXPECT_EQ(post.header().Get("Location"), "/metrics");
  EXPECT_EQ(post.BodyView(), "");
  EXPECT_FALSE(post.header().Has("Content-Type"));
}

TEST_F(MuxTest, MatchTellsBlockingRoutes) {
  Request r;
  r.method = "GET";
  r.path = "/slow";
  ResponseWriter w;
  ServeMux::Route route = mux.Match(w, r);
  ASSERT_NE(route.handler, nullptr);
  EXPECT_TRUE(route.blocking);
  r.path = "/metrics";
  EXPECT_FALSE(mux.Match(w, r).blocking);
}

TEST(Mux, NotFoundWithoutCatchAll) {
  ServeMux mux;
  ASSERT_FALSE(mux.Handle("/metrics", named("metrics")));
  Request r;
  r.method = "GET";
  r.path = "/nothing";
  ResponseWriter w;
  EXPECT_EQ(mux.Match(w, r).handler, nullptr);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.BodyView(), "404 page not found\n");
  EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
}

TEST(Mux, RefusesBadRegistrations) {
  ServeMux mux;
  ASSERT_FALSE(mux.Handle("/x", named("first")));
  EXPECT_EQ(mux.Handle("/x", named("second")).message(), "http: multiple registrations for /x");
  EXPECT_EQ(mux.HandleBlocking("/x", named("second")).message(), "http: multiple registrations for /x");
  EXPECT_TRUE(mux.Handle("", named("empty")));
  EXPECT_TRUE(mux.Handle("metrics", named("relative")));
  EXPECT_TRUE(mux.Handle("/y", Handler()));

  Request r;
  r.method = "GET";
  r.path = "/x";
  ResponseWriter w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.BodyView(), "first");
}

}  // namespace
}  // namespace http
