#include "platform/http/http.h"
#include "platform/http/target.h"

namespace http {
namespace {

void redirect(ResponseWriter& w, const Request& r, std::string_view path) {
  std::string location;
  location.reserve(path.size() + r.rawQuery.size() + 8);
  detail::AppendEscapedPath(location, path);
  if (!r.rawQuery.empty()) {
    location.push_back('?');
    location.append(r.rawQuery);
  }
  if (r.method == "GET" || r.method == "HEAD") {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    std::string body = "<a href=\"";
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

errors::Error ServeMux::Handle(std::string pattern, Handler handler) {
  return add(std::move(pattern), std::move(handler), false);
}

errors::Error ServeMux::HandleBlocking(std::string pattern, Handler handler) {
  return add(std::move(pattern), std::move(handler), true);
}

errors::Error ServeMux::add(std::string pattern, Handler handler, bool blocking) {
  if (pattern.empty() || pattern[0] != '/') return errors::Errorf("http: invalid pattern \"{}\"", pattern);
  if (!handler) return errors::Errorf("http: nil handler for {}", pattern);
  for (const Entry& e : entries_) {
    if (e.pattern == pattern) return errors::Errorf("http: multiple registrations for {}", pattern);
  }
  entries_.push_back(Entry{std::move(pattern), std::move(handler), blocking});
  return {};
}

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
    if (e.pattern == path) return false;
    if (e.pattern.size() == path.size() + 1 && e.pattern.back() == '/' && e.pattern.starts_with(path)) {
      subtreeExists = true;
    }
  }
  return subtreeExists;
}

ServeMux::Route ServeMux::Match(ResponseWriter& w, const Request& r) const {
  // CONNECT targets are not paths to be cleaned.
  if (r.method != "CONNECT") {
    if (!detail::IsCleanPath(r.path)) {
      std::string cleaned = detail::CleanPath(r.path);
      if (shouldRedirectToSubtree(cleaned)) cleaned.push_back('/');
      redirect(w, r, cleaned);
      return {};
    }
  }
  if (shouldRedirectToSubtree(r.path)) {
    std::string withSlash = r.path + '/';
    redirect(w, r, withSlash);
    return {};
  }
  const Entry* e = find(r.path);
  if (e == nullptr) {
    NotFound(w, r);
    return {};
  }
  return Route{&e->handler, e->blocking};
}

void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r) const {
  Route route = Match(w, r);
  if (route.handler != nullptr) (*route.handler)(w, r);
}

}  // namespace http
