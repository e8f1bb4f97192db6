#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/connection.h"
#include "platform/http/transport.h"
#include "platform/http/http.h"
#include "platform/http/request_parser.h"
#include "platform/http/worker_pool.h"

namespace http::detail {

// One client connection: reads requests one after the other (pipelined
// ones from the buffer), takes each through the mux's steps on its loop,
// runs its handler inline or on a worker, and writes the response with one
// gathered write. Stream is the transport: Socket, or a stream layered on
// one (instantiated in session.cpp for each).
//
// Who owns the session, by state. The owner is the only thread that touches
// the stream and the request; the loop runs nothing else for the session
// while a worker owns it (no read or write is pending, it is on no deadline
// list) but a shutdown notice, which only marks it closing.
//   state     | owner                      | deadline
//   reading   | loop                       | idle, or head from the first byte
//   handling  | loop, then the worker      | none: a scrape blocks as long as it must
//   writing   | loop (or the worker, for   | write (none on the worker: it never
//             | one non-blocking send)     | waits for the client)
//   draining  | loop                       | head
// Reading, a connection idle through a whole sweep waits parked: Asio lets
// go of its socket and the loop's own epoll set watches it (Park, Wake).
// A worker on a plain socket sends the response itself, as one non-blocking
// sendmsg, and starts the next read, sparing the event loop a wake-up per
// request; under the loop's lock, so that neither a sweep nor a shutdown
// sees the session halfway. Anything else (a partial send, a closing or
// pipelining connection, an encrypting stream) is posted back to the loop.
template <class Stream>
class Session final : public Connection, public WorkerPool::Job {
 public:
  Session(Stream stream, LoopConnections& loop, const ServeContext& context);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the transport, then reads requests; called once, right after
  // construction, from any thread.
  static void Start(std::shared_ptr<Session> self);
  void Shutdown(std::shared_ptr<Connection> self) override;

 private:
  using error_code = boost::beast::error_code;
  enum class State { reading, handling, writing, draining, closed };

  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }
  // The blocking part, on a worker thread.
  void Run(std::shared_ptr<WorkerPool::Job> self) override;
  void Refuse(std::shared_ptr<WorkerPool::Job> self) override;
  // On the worker: sends the response and gives the session back to the
  // loop, reading; or hands it back to the loop to finish.
  void sendFromWorker(std::shared_ptr<WorkerPool::Job> self);
  template <class Next>
  void handBack(std::shared_ptr<WorkerPool::Job> self, Next next);
  bool Expire(bool waitingForRequest) override;
  void Park() override;
  void Wake() override;

  void do_read();
  void reset_request();
  void read_some();
  void start_read();
  void read_into_buffer();
  void on_read(const error_code& ec, std::size_t bytes);
  void parse();
  bool skip_blank_lines();
  void write_continue();
  void handle_request();
  void serve(bool onWorker) noexcept;
  void reject(int status, std::string_view text);
  void do_write();
  void prepare_write();
  void write_from(std::size_t sent);
  std::size_t send_now();
  void on_write(const error_code& ec);
  void do_drain();
  void drain_some();
  void do_close();
  // Gives the parked socket back to Asio; false when it cannot take it.
  bool unpark();
  void on_shutdown();
  bool idle() const;
  void reading_deadline();
  void writing_deadline();

  Stream stream_;
  LoopConnections& loop_;
  const ServeContext& context_;
  boost::beast::flat_buffer buffer_;  // with head_, borrowed from the loop while a request is under way
  Request request_;
  std::unique_ptr<ResponseWriter> response_;  // borrowed from the loop from handling to the end of the write
  std::optional<RequestParser> parser_;
  ServeMux::Progress progress_;
  std::string head_;
  // Held while the worker has the request, so that the event loop does not
  // run out of work and return while the response is still to come.
  std::optional<boost::asio::executor_work_guard<IoExecutor>> work_;
  std::size_t drained_ = 0;
  // Parked: the descriptor, apart from Asio, and the reference that keeps
  // the session alive meanwhile, as a pending wait would.
  int parkedFd_ = -1;
  bool parkedV6_ = false;
  std::shared_ptr<Session> parkedSelf_;
  unsigned waits_ = 0;  // waits for a request begun; one cancelled by parking is ignored
  char peeked_ = 0;  // where a wait for a request peeks
  int blankLines_ = 0;  // skipped ahead of the request being read
  State state_ = State::reading;
  bool keepAlive_ = false;
  bool sendBody_ = false;
  std::atomic<bool> closing_ = false;  // the server is shutting down; set from any thread, read by the worker too
  bool onWorker_ = false;  // under the loop's lock
  bool continueSent_ = false;
  bool failed_ = false;  // a handler or step threw: the connection ends after this answer
};

// ServeContext::open for a TLS server: a context per connection from
// context.tlsContext, so that a new connection sees rotated files.
void OpenTls(Socket&& socket, LoopConnections& loop, const ServeContext& context);

}  // namespace http::detail
