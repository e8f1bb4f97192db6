#pragma once

// The HTTP/1.1 platform: request and response types, a path multiplexer with
// the usual cleaning and subtree rules, and a server with graceful shutdown.
// Beast and Asio stay behind this header.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/error.h"

struct ssl_ctx_st;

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
  // Drops every field, keeping the storage for the next use.
  void Clear() { fields_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A client's IP address; an IPv4 one in its IPv6-mapped form (::ffff:a.b.c.d),
// so that one key serves both families.
using IpAddress = std::array<std::uint8_t, 16>;

struct Request {
  IpAddress remoteAddress{};  // the client's; all zero when unknown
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
  // Makes body the whole body without copying it (a large answer rendered
  // into memory its handler reuses); writes the header with 200 if not yet
  // written. The writer holds on to it until Reset or its end, which come
  // once the response is sent; the owner leaves it unchanged till then.
  // Write and Body() go on from a copy.
  void SetBody(std::shared_ptr<const std::string> body);

  int Status() const { return status_; }
  bool HeaderWritten() const { return headerWritten_; }
  const std::string& BodyView() const { return shared_ ? *shared_ : body_; }

  // Back to a fresh response (status 200, no headers, empty body), keeping
  // a modest body buffer for the next request on the connection.
  void Reset();

 private:
  Header header_;
  std::string body_;
  std::shared_ptr<const std::string> shared_;  // set: the body, instead of body_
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

// What a step made of the request: let it go on, answered it itself (the
// response is sent as it stands), or cannot decide without blocking (it is
// run again, from the start of that step, on a worker thread).
enum class StepOutcome { next, answered, needsWorker };

// A check that runs before the handler (rate limit, authentication). It runs
// on an I/O thread first, where it must not block: onWorker is false there.
// A step that would block returns needsWorker before doing anything, and
// runs again with onWorker true; it must not ask for a worker twice.
using Step = std::function<StepOutcome(ResponseWriter&, const Request&, bool onWorker)>;

// Routes requests by path: exact patterns, subtree patterns ending in "/",
// the catch-all "/", 301 to the cleaned path (query kept) and from a subtree
// root without its final "/" to the subtree. Routing ignores the method.
class ServeMux {
 public:
  // The handler runs on an I/O thread and must never block. A pattern must
  // start with "/"; registering one twice, or an empty handler, is refused
  // with an error and changes nothing. The route's steps run in order
  // before the handler.
  errors::Error Handle(std::string pattern, Handler handler, std::vector<Step> steps = {});
  // The handler may block (file reads, ...): it runs on a worker thread so
  // that nothing it waits for holds up other connections. Its steps still
  // run on the I/O thread, so that they answer without waiting for a worker.
  errors::Error HandleBlocking(std::string pattern, Handler handler, std::vector<Step> steps = {});
  // A step for every request, redirects and 404s included, before routing.
  // Set-up only, like the routes.
  void Use(Step step);

  // How far a request has come through the steps and its route; a fresh
  // one per request.
  struct Progress {
    int stage = 0;
    std::size_t step = 0;
    const void* route = nullptr;
  };
  enum class Served { done, needsWorker };
  // Takes the request through the steps, routing and the handler, from
  // where progress says. Off a worker it stops before anything that may
  // block and returns needsWorker; call it again on a worker to finish.
  // When no handler answers, w holds the redirect, the 404 or the step's answer.
  Served Serve(ResponseWriter& w, const Request& r, Progress& progress, bool onWorker) const;

  // Runs all of it on the calling thread (tests, tools).
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
    bool blocking;
    std::vector<Step> steps;
  };
  errors::Error add(std::string pattern, Handler handler, bool blocking, std::vector<Step> steps);
  const Entry* match(ResponseWriter& w, const Request& r) const;
  const Entry* find(std::string_view path) const;
  bool shouldRedirectToSubtree(std::string_view path) const;
  std::vector<Entry> entries_;
  std::vector<Step> steps_;
};

// Limits of a server; the defaults suit the service, tests shorten them.
// Where a value is 0 it is derived from the soft RLIMIT_NOFILE at the time
// ListenAndServe starts (docs/operations.md, "Connection limits").
struct ServerOptions {
  unsigned ioThreads = 2;      // event loop threads: connections never own a thread
  unsigned workerThreads = 4;  // for blocking handlers; started up front and always kept
  // Workers beyond workerThreads start when every worker has been blocked
  // on one request for 2 ms, and end after workerIdleTimeout without work.
  // Past this many such workers a request for a blocking route gets 503. 0: a sixteenth of the
  // descriptor limit, within [16, 256].
  unsigned maxWorkerThreads = 0;
  // Open connections at which the longest-idle ones are closed to make
  // room, and accepting pauses while none is idle. 0: the descriptor limit
  // less a reserve for the files scrapes and the process open
  // (16 + an eighth of the limit); otherwise the smaller of the two.
  std::size_t maxConnections = 0;
  std::chrono::milliseconds headTimeout{10'000};    // from a request's first byte to its end
  std::chrono::milliseconds idleTimeout{120'000};   // a connection with no request in progress
  std::chrono::milliseconds writeTimeout{30'000};   // for the client to take a response
  std::chrono::milliseconds workerIdleTimeout{30'000};
  // Added to every response (errors and redirects too), after the
  // handler's own fields; a field the response already has is not touched.
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  // Set: every connection speaks TLS. Called for each accepted connection
  // (on an I/O thread, so it must be quick), it returns the OpenSSL context
  // to use with one reference that the server takes over; nullptr turns
  // the client away.
  std::function<ssl_ctx_st*()> tlsContext;
  // Set: listening sockets the server takes over and serves on (socket
  // activation), binding none of its addresses.
  std::vector<int> listenSockets;
  // Set: called with the status of every response as it goes out (errors,
  // refusals and answers to requests that did not parse too), on whichever
  // thread sends it, so it must be quick and must not block.
  std::function<void(int status)> onResponse;
};

// Why a listen address ("host:port", "[v6]:port") cannot be used, before
// any name lookup; empty when it can.
std::string ListenAddressRefusal(std::string_view address);

// The listening sockets a service manager passed this process (LISTEN_PID
// equal to our PID, LISTEN_FDS descriptors from 3), each checked to be a
// listening TCP socket and marked close-on-exec. The LISTEN_* variables are
// removed in any case, so that no child takes them for its own. None
// passed: an empty list. Passed to another process (LISTEN_PID names
// another): the listening TCP sockets among them are closed, and their
// descriptors added to closedForOthers; nothing else is touched.
errors::Result<std::vector<int>> TakeActivatedSockets(std::vector<int>* closedForOthers = nullptr);
// A listening socket's own address as "host:port" ("[v6]:port").
std::string ListeningAddress(int fd);

// Raises the soft RLIMIT_NOFILE to the hard limit, so that idle clients
// run into the connection cap (and its eviction) long before the process
// runs out of descriptors. Best effort: the limit stays when it cannot be raised.
void RaiseDescriptorLimit();

// An HTTP/1.1 server on a small fixed pool of event-loop threads. Worker
// threads stuck in a blocking handler never hold up Shutdown past its
// deadline or the end of the process; the Server itself must outlive
// ListenAndServe.
class Server {
 public:
  // address is "host:port"; an empty host means every local address, an
  // IPv6 host is written in brackets.
  Server(std::string address, std::shared_ptr<const ServeMux> mux, ServerOptions options = {});
  // Several addresses, each bound on its own; the first failure to bind
  // fails Listen. The same routes, TLS and limits serve them all.
  Server(std::vector<std::string> addresses, std::shared_ptr<const ServeMux> mux, ServerOptions options = {});
  // Only once ListenAndServe has returned, or was never called.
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
  // The first socket's port once listening (useful with port 0), otherwise 0.
  unsigned short Port() const;
  // Every socket's port once listening, in the order of the addresses.
  std::vector<unsigned short> Ports() const;

  // From now on the first SIGINT or SIGTERM runs handler(signo) on an I/O
  // thread while the server runs; later ones are ignored, and neither ends
  // the process by itself any more. Set-up only, before ListenAndServe.
  void OnStopSignal(std::function<void(int signo)> handler);

  // Descriptors that handlers keep open between requests beyond the
  // reserve's share of them, taken off the connection cap derived from the
  // descriptor limit. Set-up only, before ListenAndServe.
  void HoldDescriptors(std::size_t count);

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
