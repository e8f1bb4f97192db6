#pragma once

// The HTTP/1.1 platform: request and response types, a path multiplexer with
// the usual cleaning and subtree rules, and a server with graceful shutdown.
// Beast and Asio stay behind this header.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/error.h"

namespace http {

// Header fields in arrival or insertion order; names compare case-insensitively.
class Header {
 public:
  // The first value of the field, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field with one value.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // Drops every field; the server reuses one Header per connection.
  void Clear() { fields_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;    // as sent, e.g. "GET"
  std::string target;    // the request target as sent
  std::string path;      // path part of the target, percent-decoded
  std::string rawQuery;  // text after '?', without it; empty when none
  Header header;
  unsigned version = 11;  // 10 or 11
};

// A buffered response: the handler fills it, the server sends it when the
// handler returns (headers only for HEAD). Status is 200 unless set.
class ResponseWriter {
 public:
  Header& header() { return header_; }
  const Header& header() const { return header_; }
  // The first call decides the status; later calls are ignored.
  void WriteHeader(int status);
  // Appends to the body; writes the header with 200 if not yet written.
  void Write(std::string_view bytes);
  // The body buffer itself, for encoders that build the body in place.
  std::string& Body();

  int Status() const { return status_; }
  bool HeaderWritten() const { return headerWritten_; }
  const std::string& BodyView() const { return body_; }

  // Back to a fresh response (status 200, no headers, empty body), keeping
  // a modest body buffer for the next request on the connection.
  void Reset();

 private:
  Header header_;
  std::string body_;
  int status_ = 200;
  bool headerWritten_ = false;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The standard plain-text error reply: the given status, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff" and the text
// followed by a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);
// Error(w, "404 page not found", 404).
void NotFound(ResponseWriter& w, const Request& r);

// Routes requests by path: exact patterns, subtree patterns ending in "/",
// the catch-all "/", 301 to the cleaned path (query kept) and from a subtree
// root without its final "/" to the subtree. Routing ignores the method.
class ServeMux {
 public:
  // The handler runs on an I/O thread and must never block. A pattern must
  // start with "/"; registering one twice, or an empty handler, is refused
  // with an error and changes nothing.
  errors::Error Handle(std::string pattern, Handler handler);
  // The handler may block (file reads, ...): it runs on the worker pool so
  // that nothing it waits for holds up other connections.
  errors::Error HandleBlocking(std::string pattern, Handler handler);

  struct Route {
    const Handler* handler = nullptr;  // null when the answer is a redirect or 404
    bool blocking = false;
  };
  // Chooses the handler for r; when there is none, fills w with the redirect
  // or the 404 and returns a null handler.
  Route Match(ResponseWriter& w, const Request& r) const;

  // Routes and runs the handler on the calling thread (tests, tools).
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
    bool blocking;
  };
  errors::Error add(std::string pattern, Handler handler, bool blocking);
  const Entry* find(std::string_view path) const;
  bool shouldRedirectToSubtree(std::string_view path) const;
  std::vector<Entry> entries_;
};

struct ServerOptions {
  unsigned ioThreads = 2;      // event loop threads: connections never own a thread
  unsigned workerThreads = 4;  // run blocking handlers beside the event loop
};

// An HTTP/1.1 server on a small fixed pool of event-loop threads. Worker
// threads stuck in a blocking handler never hold up destruction or exit: a
// Server destroyed while ListenAndServe still runs (a request stuck past
// Shutdown's deadline) leaves its machinery running instead of waiting.
class Server {
 public:
  // address is "host:port"; an empty host means every local address, an
  // IPv6 host is written in brackets.
  Server(std::string address, std::shared_ptr<const ServeMux> mux, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and serves until Shutdown. Returns ErrServerClosed()
  // after Shutdown, otherwise the failure (e.g. "listen tcp 127.0.0.1:8080:
  // bind: address already in use").
  errors::Error ListenAndServe();

  // Binds and listens without serving yet, so that Port() is known before
  // ListenAndServe runs (which then only serves). Errors as ListenAndServe.
  errors::Error Listen();
  // The bound port once listening (useful with port 0), otherwise 0.
  unsigned short Port() const;

  // Stops accepting, closes idle connections at once and waits for
  // requests in progress, which finish with keep-alive off. Returns an error
  // when the deadline passes first; busy connections are then left as they are.
  errors::Error Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The error ListenAndServe returns after Shutdown; compare with IsServerClosed.
const errors::Error& ErrServerClosed();
bool IsServerClosed(const errors::Error& err);

// The error Shutdown returns when requests were still in progress at the deadline.
const errors::Error& ErrShutdownDeadline();

}  // namespace http
