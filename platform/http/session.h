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
#include "platform/http/http.h"
#include "platform/http/request_parser.h"
#include "platform/http/worker_pool.h"

struct ssl_ctx_st;

namespace http::detail {

class ConnectionManager;
struct ServeContext;

using IoExecutor = boost::asio::io_context::executor_type;
// A connection stays on one event loop, which one thread runs: its
// completions never run concurrently, without a strand of its own.
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, IoExecutor>;

// What every connection of one server shares; lives as long as the server.
struct ServeContext {
  const ServeMux* mux = nullptr;
  WorkerPool* pool = nullptr;
  ConnectionManager* connections = nullptr;
  std::chrono::milliseconds headTimeout{0};
  std::chrono::milliseconds idleTimeout{0};
  std::chrono::milliseconds writeTimeout{0};
  const std::vector<std::pair<std::string, std::string>>* extraHeaders = nullptr;
  // Makes a session of an accepted socket and starts it: the seam where a
  // server wraps the socket in another transport.
  void (*open)(Socket&& socket, LoopConnections& loop, const ServeContext& context) = nullptr;
  // The TLS context for each new connection when the server speaks TLS.
  const std::function<ssl_ctx_st*()>* tlsContext = nullptr;
  // Told the status of each response; may hold no function.
  const std::function<void(int status)>* onResponse = nullptr;
};

// The transport under a session. A plain socket has nothing to set up or
// take down; an encrypting stream overloads these two for its own type
// (a handshake under the head timeout, a close_notify before closing).
template <class Done>
void StartTransport(Socket&, Done&& done) {
  done(boost::beast::error_code{});
}
// Completes once the socket has bytes to give, or has ended (an error),
// without a buffer. A one-byte peek rather than async_wait: Asio's reactor
// hears of new bytes once, and a wait begun after that (for a request sent
// before its connection was accepted, say) would sleep until more came;
// the peek tries the socket before it waits.
// peeked is where the byte lands, never read; it must outlive the wait.
template <class Handler>
void WaitForBytes(Socket& socket, char& peeked, Handler&& handler) {
  socket.async_receive(boost::asio::buffer(&peeked, 1), boost::asio::socket_base::message_peek,
                       [handler = std::forward<Handler>(handler)](const boost::system::error_code& ec,
                                                                 std::size_t) mutable { handler(ec); });
}
// Completes once the next read has bytes to give.
template <class Handler>
void WaitReadable(Socket& socket, char& peeked, Handler&& handler) {
  WaitForBytes(socket, peeked, std::forward<Handler>(handler));
}
inline void EndSending(Socket& socket) {
  boost::beast::error_code ignored;
  socket.shutdown(boost::asio::socket_base::shutdown_send, ignored);
}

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

}  // namespace http::detail
