/*
 * Picks the handler for a request path, answers path corrections and misses itself, and runs the
 * steps around the handler. Serve goes through the common steps, the routing, the route's own
 * steps and the handler, and notes in Progress how far it came. A call off a worker that returns
 * needsWorker must be repeated on a worker with the same Progress and writer, and goes on from
 * there. Progress holds the route as a pointer to its entry, which has to stay valid until the
 * request is done.
 */
#include <optional>

#include "platform/http/http.h"
#include "platform/http/target.h"

namespace http {
namespace {

// Takes the unescaped path and escapes it for the Location, while the raw query is appended as it
// came. Methods other than GET and HEAD get the 301 without a body.
void redirect(ResponseWriter& w, const Request& r, std::string_view path) {
  std::string location;
  // Eight spare bytes hold the "?" and three escapes at two extra bytes each (1 + 3 * 2 = 7); a
  // longer result just makes the string grow.
  location.reserve(path.size() + r.rawQuery.size() + 8);
  detail::AppendEscapedPath(location, path);
  if (!r.rawQuery.empty()) {
    location.push_back('?');
    location.append(r.rawQuery);
  }
  if (r.method == "GET" || r.method == "HEAD") {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    std::string body = "<a href=\"";
    // The query may hold "&", "<" or quotes, so the link is escaped for HTML. This has to come
    // before the location is moved into the header.
    detail::AppendHTMLEscaped(body, location);
    body += "\">Moved Permanently</a>.\n\n";
    w.header().Set("Location", std::move(location));
    w.WriteHeader(301);
    w.Write(body);
    return;
  }
  w.header().Set("Location", std::move(location));
  w.WriteHeader(301);
}

}  // namespace

errors::Error ServeMux::Handle(std::string pattern, Handler handler, std::vector<Step> steps) {
  return add(std::move(pattern), std::move(handler), false, std::move(steps));
}

errors::Error ServeMux::HandleBlocking(std::string pattern, Handler handler, std::vector<Step> steps) {
  return add(std::move(pattern), std::move(handler), true, std::move(steps));
}

void ServeMux::Use(Step step) { steps_.push_back(std::move(step)); }

// Nothing is stored when a check fails. Refusing the empty pattern first also lets find call
// back() on every pattern.
errors::Error ServeMux::add(std::string pattern, Handler handler, bool blocking, std::vector<Step> steps) {
  if (pattern.empty() || pattern[0] != '/') return errors::Errorf("http: invalid pattern \"{}\"", pattern);
  if (!handler) return errors::Errorf("http: nil handler for {}", pattern);
  for (const Entry& e : entries_) {
    if (e.pattern == pattern) return errors::Errorf("http: multiple registrations for {}", pattern);
  }
  entries_.push_back(Entry{std::move(pattern), std::move(handler), blocking, std::move(steps)});
  return {};
}

// An exact pattern wins at once; otherwise the longest pattern ending in "/" that begins the path
// does, whatever the registration order. "/static/deeper" goes to "/static/", since
// "/static/deep/" is no prefix of it.
const ServeMux::Entry* ServeMux::find(std::string_view path) const {
  const Entry* best = nullptr;
  for (const Entry& e : entries_) {
    if (e.pattern == path) return &e;
    if (e.pattern.back() == '/' && path.starts_with(e.pattern) &&
        (best == nullptr || e.pattern.size() > best->pattern.size())) {
      best = &e;
    }
  }
  return best;
}

// A path that names a subtree without its final "/" (and has no route of
// its own) is sent to the subtree.
bool ServeMux::shouldRedirectToSubtree(std::string_view path) const {
  if (path.empty() || path.back() == '/') return false;
  bool subtreeExists = false;
  for (const Entry& e : entries_) {
    // The exact route may come after the subtree in the list, so the scan goes on to the end
    // before it says yes.
    if (e.pattern == path) return false;
    if (e.pattern.size() == path.size() + 1 && e.pattern.back() == '/' && e.pattern.starts_with(path)) {
      subtreeExists = true;
    }
  }
  return subtreeExists;
}

// Null means that the answer, a redirect or a 404, is already in w.
const ServeMux::Entry* ServeMux::match(ResponseWriter& w, const Request& r) const {
  // CONNECT targets are not paths to be cleaned.
  if (r.method != "CONNECT") {
    if (!detail::IsCleanPath(r.path)) {
      std::string cleaned = detail::CleanPath(r.path);
      // Adding the slash here saves the client a second redirect: "//static" goes straight to
      // "/static/".
      if (shouldRedirectToSubtree(cleaned)) cleaned.push_back('/');
      redirect(w, r, cleaned);
      return nullptr;
    }
  }
  if (shouldRedirectToSubtree(r.path)) {
    std::string withSlash = r.path + '/';
    redirect(w, r, withSlash);
    return nullptr;
  }
  const Entry* e = find(r.path);
  if (e == nullptr) NotFound(w, r);
  return e;
}

namespace {

enum Stage { commonSteps, routing, routeSteps, handling };

// Runs steps from progress.step on; nullopt when they all let the request go on.
std::optional<ServeMux::Served> runSteps(const std::vector<Step>& steps, ResponseWriter& w, const Request& r,
                                         ServeMux::Progress& progress, bool onWorker) {
  // A step that stops the loop leaves progress.step on itself, so after needsWorker that same step
  // runs again and the ones before it do not.
  for (; progress.step < steps.size(); ++progress.step) {
    switch (steps[progress.step](w, r, onWorker)) {
      case StepOutcome::next:
        break;
      case StepOutcome::answered:
        return ServeMux::Served::done;
      case StepOutcome::needsWorker:
        if (!onWorker) return ServeMux::Served::needsWorker;
        // A step that still cannot decide on a worker is a fault of the step.
        w.Reset();
        // WriteHeader keeps the first status it gets, so without the reset a status set by the
        // step would win over the 500.
        Error(w, "500 Internal Server Error", 500);
        return ServeMux::Served::done;
    }
  }
  // The common and the route's steps share this counter; the next list must start from its first
  // step.
  progress.step = 0;
  return std::nullopt;
}

}  // namespace

ServeMux::Served ServeMux::Serve(ResponseWriter& w, const Request& r, Progress& progress, bool onWorker) const {
  if (progress.stage == commonSteps) {
    if (auto served = runSteps(steps_, w, r, progress, onWorker)) return *served;
    progress.stage = routing;
  }
  if (progress.stage == routing) {
    progress.route = match(w, r);
    if (progress.route == nullptr) return Served::done;
    progress.stage = routeSteps;
  }
  const auto& entry = *static_cast<const Entry*>(progress.route);
  if (progress.stage == routeSteps) {
    if (auto served = runSteps(entry.steps, w, r, progress, onWorker)) return *served;
    progress.stage = handling;
  }
  // The stage is already handling here, so the repeated call on the worker comes straight to the
  // handler.
  if (entry.blocking && !onWorker) return Served::needsWorker;
  entry.handler(w, r);
  return Served::done;
}

// Runs the whole request on the calling thread, blocking handlers included: with onWorker true,
// Serve has no path that returns needsWorker.
void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r) const {
  Progress progress;
  Serve(w, r, progress, true);
}

}  // namespace http
