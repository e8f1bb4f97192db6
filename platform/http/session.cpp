#include "platform/http/session.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>

#include "platform/http/connection_manager.h"
#include "platform/http/response_head.h"
#include "platform/http/target.h"

namespace http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Bounds on what one connection may make the server hold.
constexpr std::uint32_t headerLimit = 8 * 1024;
constexpr std::uint64_t bodyLimit = 1024 * 1024;
constexpr std::size_t readSize = 4096;
// After the last response of a connection the client's remaining bytes are
// read and dropped, so that closing with unread data (which resets the
// connection) does not destroy the response on its way; but not forever.
constexpr std::size_t drainLimit = 256 * 1024;

constexpr std::string_view continueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

Session::Session(Socket socket, const ServeContext& context) : socket_(std::move(socket)), context_(context) {
  context_.connections->Add(this);
}

Session::~Session() { context_.connections->Remove(this); }

void Session::Start() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->do_read(); });
}

void Session::Shutdown() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->on_shutdown(); });
}

void Session::on_shutdown() {
  closing_ = true;
  {
    std::lock_guard lock(handoff_);
    shutdownRequested_ = true;
    // The worker sees the request when it hands the session back.
    if (onWorker_) return;
  }
  if ((state_ == State::reading && idle()) || state_ == State::draining) do_close();
}

// No byte of a next request has arrived.
bool Session::idle() const { return buffer_.size() == 0 && !(parser_ && parser_->got_some()); }

void Session::do_read() {
  reset_request();
  if (buffer_.size() > 0) {
    parse();  // a pipelined request is already here
    return;
  }
  read_some();
}

void Session::reset_request() {
  state_ = State::reading;
  request_.method.clear();
  request_.target.clear();
  request_.path.clear();
  request_.rawQuery.clear();
  request_.header.Clear();
  request_.version = 11;
  response_.Reset();
  parser_.emplace(request_);
  parser_->eager(true);
  parser_->header_limit(headerLimit);
  parser_->body_limit(bodyLimit);
  continueSent_ = false;
}

void Session::read_some() {
  if (closing_ && idle()) {
    do_close();
    return;
  }
  start_read(shared_from_this());
}

void Session::start_read(std::shared_ptr<Session> self) {
  socket_.async_read_some(buffer_.prepare(readSize), [self = std::move(self)](const error_code& ec,
                                                                               std::size_t bytes) {
    self->on_read(ec, bytes);
  });
}

void Session::on_read(const error_code& ec, std::size_t bytes) {
  if (state_ == State::closed) return;
  if (ec) {
    // End of stream, a reset, or a client that gave up halfway through a
    // request: nothing to answer.
    do_close();
    return;
  }
  buffer_.commit(bytes);
  parse();
}

void Session::parse() {
  for (;;) {
    error_code ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == beast::http::error::need_more) break;
    if (ec) {
      if (ec == beast::http::error::header_limit) {
        reject(431, "431 Request Header Fields Too Large");
      } else if (ec == beast::http::error::body_limit) {
        reject(413, "413 Request Entity Too Large");
      } else {
        reject(400, "400 Bad Request");
      }
      return;
    }
    if (parser_->is_done()) {
      handle_request();
      return;
    }
    if (used == 0 || buffer_.size() == 0) break;
  }
  if (parser_->is_header_done() && parser_->ExpectsContinue() && !continueSent_ && request_.version == 11) {
    write_continue();
    return;
  }
  read_some();
}

// The client waits for this before it sends the body.
void Session::write_continue() {
  continueSent_ = true;
  asio::async_write(socket_, asio::buffer(continueResponse.data(), continueResponse.size()),
                    [self = shared_from_this()](const error_code& ec, std::size_t) {
                      if (self->state_ == State::closed) return;
                      if (ec) {
                        self->do_close();
                        return;
                      }
                      self->read_some();
                    });
}

void Session::handle_request() {
  state_ = State::handling;
  keepAlive_ = parser_->keep_alive() && !closing_;
  if (parser_->Version() / 10 != 1) {
    reject(400, "400 Bad Request");
    return;
  }
  if (!ParseTarget(request_.method, request_.target, request_.path, request_.rawQuery)) {
    reject(400, "400 Bad Request");
    return;
  }
  if (request_.target == "*") {
    do_write();  // OPTIONS * is about the server itself: 200, no body
    return;
  }
  ServeMux::Route route = context_.mux->Match(response_, request_);
  if (route.handler == nullptr) {
    do_write();
    return;
  }
  if (!route.blocking) {
    run_handler(*route.handler);
    do_write();
    return;
  }
  blockingHandler_ = route.handler;
  work_.emplace(socket_.get_executor().get_inner_executor());
  // No lock: the worker that cleared the flag last did so before it started
  // the read that led here, and only the strand reads the flag.
  onWorker_ = true;
  context_.pool->Submit(shared_from_this());
}

void Session::Run(std::shared_ptr<WorkerPool::Job> job) {
  run_handler(*blockingHandler_);
  // The loop may end, and be destroyed, as soon as the response is out; so
  // this thread keeps it running until it has let go of everything of the
  // loop's, the session included (declared after, so dropped before). When
  // the next read has already ended the connection, this reference can be
  // the last: the socket is closed by then and leaves the loop alone.
  auto work = std::move(*work_);
  work_.reset();
  auto self = std::static_pointer_cast<Session>(std::move(job));

  bool shutting;
  {
    std::lock_guard lock(handoff_);
    shutting = shutdownRequested_;
  }
  if (shutting) {
    hand_back(std::move(self), [](Session& s) { s.do_write(); });  // with keep-alive off
    return;
  }
  // Sending from here spares the event loop a wake-up just to write; the
  // socket is the worker's until it is handed back.
  prepare_write(false);
  std::size_t sent = send_now();
  std::size_t total = head_.size() + (sendBody_ ? response_.BodyView().size() : 0);
  if (sent < total) {
    hand_back(std::move(self), [sent](Session& s) { s.write_from(sent); });
    return;
  }
  if (keepAlive_ && buffer_.size() == 0) {
    // The read is started here too: it needs no wake-up of the loop either,
    // as the socket is already registered with it. The connection is idle
    // from then on, so a shutdown must either come before (and get the
    // session handed back) or find the read started.
    reset_request();
    std::lock_guard lock(handoff_);
    if (!shutdownRequested_) {
      onWorker_ = false;
      start_read(self);
      return;
    }
  }
  hand_back(std::move(self), [](Session& s) { s.on_write({}); });
}

// From the worker: the strand owns the session again once next runs there.
template <class Continue>
void Session::hand_back(std::shared_ptr<Session> self, Continue next) {
  {
    std::lock_guard lock(handoff_);
    onWorker_ = false;
  }
  asio::post(socket_.get_executor(), [self = std::move(self), next] { next(*self); });
}

void Session::run_handler(const Handler& handler) noexcept {
  try {
    handler(response_, request_);
    return;
  } catch (...) {
  }
  // A handler that throws must not take the connection's thread with it.
  keepAlive_ = false;
  try {
    response_.Reset();
    Error(response_, "500 Internal Server Error", 500);
  } catch (...) {
  }
}

// Answers a request that cannot be served and closes the connection: what
// follows it on the wire cannot be trusted to start a request.
void Session::reject(int status, std::string_view text) {
  state_ = State::handling;
  keepAlive_ = false;
  response_.Reset();
  Error(response_, text, status);
  request_.method.clear();  // the answer carries its body even for HEAD
  do_write();
}

void Session::do_write() {
  prepare_write(closing_);
  write_from(0);
}

void Session::prepare_write(bool closing) {
  state_ = State::writing;
  ResponseFraming framing{keepAlive_ && !closing, false};
  head_.clear();
  AppendResponseHead(head_, response_, request_.version, request_.method == "HEAD", framing);
  keepAlive_ = framing.keepAlive;
  sendBody_ = framing.sendBody;
}

std::array<asio::const_buffer, 2> Session::response_buffers() const {
  return {asio::buffer(head_), sendBody_ ? asio::buffer(response_.BodyView()) : asio::const_buffer()};
}

// Sends the response but for its first `sent` bytes.
void Session::write_from(std::size_t sent) {
  std::array<asio::const_buffer, 2> buffers = response_buffers();
  for (auto& b : buffers) {
    std::size_t skip = std::min(sent, b.size());
    b += skip;
    sent -= skip;
  }
  asio::async_write(socket_, buffers, [self = shared_from_this()](const error_code& ec, std::size_t) {
    self->on_write(ec);
  });
}

// One non-blocking send of the whole response; the bytes it took, 0 on any
// failure (the event loop's write then meets the error again and reports it).
std::size_t Session::send_now() {
  std::array<asio::const_buffer, 2> buffers = response_buffers();
  std::array<iovec, 2> iov{};
  std::size_t count = 0;
  for (const auto& b : buffers) {
    if (b.size() == 0) continue;
    iov[count].iov_base = const_cast<void*>(b.data());
    iov[count].iov_len = b.size();
    ++count;
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

void Session::on_write(const error_code& ec) {
  if (state_ == State::closed) return;
  if (ec) {
    do_close();  // the client went away mid-response
    return;
  }
  if (!keepAlive_ || closing_) {
    do_drain();
    return;
  }
  do_read();
}

void Session::do_drain() {
  state_ = State::draining;
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  if (closing_) {
    do_close();
    return;
  }
  buffer_.consume(buffer_.size());
  drained_ = 0;
  drain_some();
}

void Session::drain_some() {
  socket_.async_read_some(buffer_.prepare(readSize), [self = shared_from_this()](const error_code& ec,
                                                                                  std::size_t bytes) {
    if (self->state_ == State::closed) return;
    self->drained_ += bytes;
    if (ec || self->drained_ > drainLimit) {
      self->do_close();
      return;
    }
    self->drain_some();
  });
}

void Session::do_close() {
  if (state_ == State::closed) return;
  state_ = State::closed;
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace http::detail
