/*
 * Checks routing, redirects, registration errors and the split of a request between an event loop
 * and a worker, and also how ResponseWriter holds a shared body. The routing tests use one fixture
 * with overlapping patterns and call ServeHTTP, which runs to the end in one go. The step test
 * calls Serve itself, first inline and then, if asked, as a worker would, and compares a trace of
 * the calls made. Handlers write their own name, so the body tells which one ran.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/http/http.h"

namespace http {
namespace {

// The name is captured by value, because the handler outlives this call inside the mux.
Handler named(std::string name) {
  return [name](ResponseWriter& w, const Request&) { w.Write(name); };
}

// The patterns overlap on purpose: a catch-all, a subtree within a subtree, and "/both" with and
// without its final slash. A new pattern here can change the expected route of existing cases.
class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An Error is true when something failed, so ASSERT_FALSE means that the registration was
    // accepted.
    ASSERT_FALSE(mux.Handle("/", named("root")));
    ASSERT_FALSE(mux.Handle("/metrics", named("metrics")));
    ASSERT_FALSE(mux.Handle("/static/", named("static")));
    ASSERT_FALSE(mux.Handle("/static/deep/", named("deep")));
    ASSERT_FALSE(mux.Handle("/both", named("both")));
    ASSERT_FALSE(mux.Handle("/both/", named("both/")));
    ASSERT_FALSE(mux.HandleBlocking("/slow", named("slow")));
  }

  // The path is set directly on the request, unescaped, as the mux expects it; no parser runs, so
  // even an empty path can be tried.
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

// Each row gives one request and what must come of it. "/metrics/" reaches the root handler,
// because a pattern without a final slash matches only exactly, while "/both" is not redirected
// since it has a route of its own.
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
    // Names the failing row, since all rows share the same expectations below.
    SCOPED_TRACE(c.method + " " + c.path + "?" + c.query);
    ResponseWriter w = serve(c.method, c.path, c.query);
    EXPECT_EQ(w.Status(), c.status);
    if (c.status == 301) {
      EXPECT_EQ(w.header().Get("Location"), c.handlerOrLocation);
    } else {
      // For rows other than 301 the body proves which handler ran, and a missing Location proves
      // that no redirect was begun on the way.
      EXPECT_EQ(w.BodyView(), c.handlerOrLocation);
      EXPECT_FALSE(w.header().Has("Location"));
    }
  }
}

TEST_F(MuxTest, RedirectBodyOnlyForGetAndHead) {
  // The query holds "&", "<" and ">", which must come out escaped in the HTML link.
  ResponseWriter get = serve("GET", "/static", "a=1&b=<x>");
  EXPECT_EQ(get.header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.BodyView(), "<a href=\"/static/?a=1&amp;b=&lt;x&gt;\">Moved Permanently</a>.\n\n");
  // HEAD gets the GET body's length; the server leaves the body off.
  EXPECT_EQ(serve("HEAD", "/static").BodyView(), serve("GET", "/static").BodyView());

  // A redirected POST keeps the status and Location but gets neither the link nor its content
  // type.
  ResponseWriter post = serve("POST", "//metrics");
  EXPECT_EQ(post.Status(), 301);
  EXPECT_EQ(post.header().Get("Location"), "/metrics");
  EXPECT_EQ(post.BodyView(), "");
  EXPECT_FALSE(post.header().Has("Content-Type"));
}

// Steps run before the handler; off a worker, Serve stops before anything
// that may block and resumes where it stopped on the worker.
TEST(MuxSteps, WhereEachPartRuns) {
  std::string trace;  // one letter per call: the step or handler, upper case on a worker
  // Shifts a lower-case letter to its capital: 'c' - 'a' + 'A' is 'C'. Marks must be lower-case
  // letters for this to hold.
  auto mark = [&trace](char c, bool onWorker) { trace.push_back(onWorker ? static_cast<char>(c - 'a' + 'A') : c); };
  // Makes a step that leaves its letter and lets the request go on. The letter is copied into the
  // step, while mark is held by reference and must outlive the mux's calls.
  auto passing = [&](char c) {
    return [&, c](ResponseWriter&, const Request&, bool onWorker) {
      mark(c, onWorker);
      return StepOutcome::next;
    };
  };
  ServeMux mux;
  mux.Use(passing('c'));
  ASSERT_FALSE(mux.HandleBlocking("/slow", named("slow"), {passing('r')}));
  ASSERT_FALSE(mux.Handle("/quick", named("quick"), {passing('r')}));
  // Answers inline although its route is blocking: the handler never runs, so no worker is asked
  // for.
  ASSERT_FALSE(mux.HandleBlocking("/limited", named("limited"), {[&](ResponseWriter& w, const Request&, bool onWorker) {
                                     mark('l', onWorker);
                                     Error(w, "429", 429);
                                     return StepOutcome::answered;
                                   }}));
  // The second step can decide only on a worker. The trace "craA" shows 'a' tried inline and 'A'
  // repeated there, with 'c' and 'r' run once.
  ASSERT_FALSE(mux.Handle("/auth", named("auth"), {passing('r'), [&](ResponseWriter&, const Request&, bool onWorker) {
                                                     mark('a', onWorker);
                                                     return onWorker ? StepOutcome::next : StepOutcome::needsWorker;
                                                   }}));
  // Asks for a worker even on one, which Serve must turn into a 500 instead of asking forever.
  ASSERT_FALSE(mux.Handle("/stubborn", named("stubborn"), {[&](ResponseWriter&, const Request&, bool onWorker) {
                                                             mark('s', onWorker);
                                                             return StepOutcome::needsWorker;
                                                           }}));

  struct Case {
    std::string path;
    bool needsWorker;   // what the first, inline Serve returns
    std::string trace;  // inline calls, then those on the worker
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/slow", true, "cr", 200, "slow"},  // the handler alone moves to the worker
      {"/quick", false, "cr", 200, "quick"},
      {"/limited", false, "cl", 429, "429\n"},  // answered inline, no worker needed
      {"/auth", true, "craA", 200, "auth"},  // only the step that asked runs again
      {"/stubborn", true, "csS", 500, "500 Internal Server Error\n"},
      {"/nothing", false, "c", 404, "404 page not found\n"},  // common steps guard 404s and redirects too
      {"//slow", false, "c", 301, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    trace.clear();
    Request r;
    // With POST a redirect has no body, which is why the "//slow" row expects an empty one.
    r.method = "POST";
    r.path = c.path;
    ResponseWriter w;
    // One progress and one writer per request, shared by both calls; a fresh progress for the
    // second call would run the steps again.
    ServeMux::Progress progress;
    ServeMux::Served first = mux.Serve(w, r, progress, false);
    EXPECT_EQ(first == ServeMux::Served::needsWorker, c.needsWorker);
    if (first == ServeMux::Served::needsWorker) {
      EXPECT_EQ(mux.Serve(w, r, progress, true), ServeMux::Served::done);
    }
    // Handlers leave no letter, so "cr" for "/slow" means that both steps ran inline and neither
    // was repeated on the worker.
    EXPECT_EQ(trace, c.trace);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.BodyView(), c.body);
  }
}

// Without a "/" pattern nothing catches the path, so the mux writes the 404 itself.
TEST(Mux, NotFoundWithoutCatchAll) {
  ServeMux mux;
  ASSERT_FALSE(mux.Handle("/metrics", named("metrics")));
  Request r;
  r.method = "GET";
  r.path = "/nothing";
  ResponseWriter w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.BodyView(), "404 page not found\n");
  EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
}

// Handle and HandleBlocking share one table, so a pattern taken through one is refused by the
// other.
TEST(Mux, RefusesBadRegistrations) {
  ServeMux mux;
  ASSERT_FALSE(mux.Handle("/x", named("first")));
  EXPECT_EQ(mux.Handle("/x", named("second")).message(), "http: multiple registrations for /x");
  EXPECT_EQ(mux.HandleBlocking("/x", named("second")).message(), "http: multiple registrations for /x");
  // The refused patterns are the empty one and one without a leading slash; then comes a good
  // pattern with an empty handler.
  EXPECT_TRUE(mux.Handle("", named("empty")));
  EXPECT_TRUE(mux.Handle("metrics", named("relative")));
  EXPECT_TRUE(mux.Handle("/y", Handler()));

  Request r;
  r.method = "GET";
  r.path = "/x";
  ResponseWriter w;
  // The refused duplicates must not have replaced the first handler.
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.BodyView(), "first");
}

// A shared body is sent as it is and let go with the response; writing
// more goes on from a copy of it.
TEST(ResponseWriter, SharedBodyIsHeldUntilReset) {
  auto body = std::make_shared<const std::string>("shared");
  ResponseWriter w;
  w.SetBody(body);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.BodyView(), "shared");
  // The test holds one reference and the writer the other, so the text was not copied.
  EXPECT_EQ(body.use_count(), 2);
  w.Write(" and more");
  EXPECT_EQ(w.BodyView(), "shared and more");
  // Write copied the text into the writer's own buffer and let the shared one go; the original
  // string is const and stays as it was.
  EXPECT_EQ(body.use_count(), 1);
  // Setting a shared body again must drop the text written before, not add to it.
  w.SetBody(body);
  EXPECT_EQ(w.BodyView(), "shared");
  w.Reset();
  EXPECT_EQ(body.use_count(), 1);
  EXPECT_EQ(w.BodyView(), "");
}

}  // namespace
}  // namespace http
