#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/http/request_parser.h"
#include "platform/http/worker_pool.h"

namespace http::detail {

class ConnectionManager;

using IoExecutor = boost::asio::io_context::executor_type;
using Strand = boost::asio::strand<IoExecutor>;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand>;

// What every connection of one server shares; lives as long as the server.
struct ServeContext {
  const ServeMux* mux = nullptr;
  WorkerPool* pool = nullptr;
  ConnectionManager* connections = nullptr;
};

// One client connection: reads requests one after the other (pipelined
// ones from the buffer), routes each, runs its handler inline or on the
// worker pool, and writes the response with one gathered write. The socket
// is touched from the connection's strand, except while a blocking handler
// runs: the worker then owns the whole session (no operation is pending on
// the socket, nothing on the strand touches it) and hands it back either by
// posting to the strand or, on the common path, by sending the response and
// starting the next read itself, which saves waking the event loop twice.
class Session : public std::enable_shared_from_this<Session>, public WorkerPool::Job {
 public:
  Session(Socket socket, const ServeContext& context);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts reading requests; called once, right after construction.
  void Start();
  // From any thread: the server is going down. An idle connection closes at
  // once; a busy one finishes its response with keep-alive off.
  void Shutdown();

 private:
  using error_code = boost::beast::error_code;
  enum class State { reading, handling, writing, draining, closed };

  // The blocking handler, on a worker thread.
  void Run(std::shared_ptr<WorkerPool::Job> self) override;

  void do_read();
  void reset_request();
  void read_some();
  void start_read(std::shared_ptr<Session> self);
  void on_read(const error_code& ec, std::size_t bytes);
  void parse();
  void write_continue();
  void handle_request();
  void run_handler(const Handler& handler) noexcept;
  void reject(int status, std::string_view text);
  void do_write();
  void prepare_write(bool closing);
  std::array<boost::asio::const_buffer, 2> response_buffers() const;
  void write_from(std::size_t sent);
  std::size_t send_now();
  void on_write(const error_code& ec);
  void do_drain();
  void drain_some();
  void do_close();
  void on_shutdown();
  bool idle() const;
  template <class Continue>
  void hand_back(std::shared_ptr<Session> self, Continue next);

  Socket socket_;
  const ServeContext& context_;
  boost::beast::flat_buffer buffer_;
  Request request_;
  ResponseWriter response_;
  std::optional<RequestParser> parser_;
  std::string head_;
  const Handler* blockingHandler_ = nullptr;
  // Held while a blocking handler runs, so that the event loop does not
  // run out of work and return while the response is still to come.
  std::optional<boost::asio::executor_work_guard<IoExecutor>> work_;
  std::size_t drained_ = 0;
  State state_ = State::reading;
  bool keepAlive_ = false;
  bool sendBody_ = false;
  bool closing_ = false;  // the server is shutting down; read and written on the strand only
  bool continueSent_ = false;
  // Who owns the session while a blocking handler runs. The worker starts
  // the next read under this lock, so that a shutdown closing idle
  // connections never touches the socket at the same time.
  std::mutex handoff_;
  bool onWorker_ = false;           // set on the strand; cleared and read under handoff_
  bool shutdownRequested_ = false;  // guarded by handoff_
};

}  // namespace http::detail
