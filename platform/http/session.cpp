#include "platform/http/session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>
#include <utility>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/connection_manager.h"
#include "platform/http/fold.h"
#include "platform/http/response_head.h"
#include "platform/http/target.h"
#include "platform/http/tls_stream.h"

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
// Empty lines skipped ahead of a request line: a client may end a body with
// one more CRLF than it counts. More than a few is not a client.
constexpr int blankLineLimit = 10;

constexpr std::string_view continueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

// The reference server's words for a request whose Host cannot be trusted.
constexpr std::string_view missingHost = "400 Bad Request: missing required Host header";
constexpr std::string_view repeatedHost = "400 Bad Request: too many Host headers";
constexpr std::string_view malformedHost = "400 Bad Request: malformed Host header";
constexpr std::string_view noWorker = "503 Service Unavailable: too many requests in progress";

// HTTP/1.1 needs exactly one Host (CONNECT names its host in the target);
// on any version a Host must name a host.
std::string_view hostFault(const Request& r) {
  int hosts = 0;
  bool malformed = false;
  for (const auto& field : r.header.Fields()) {
    if (!EqualFold(field.first, "Host")) continue;
    ++hosts;
    malformed = malformed || !IsValidHost(field.second);
  }
  if (r.version == 11 && hosts > 1) return repeatedHost;
  if (r.version == 11 && hosts == 0 && r.method != "CONNECT") return missingHost;
  if (malformed) return malformedHost;
  return {};
}

enum class Waiting { nothing, bytes, end };

// What waits on a socket for reading, without taking it: no byte yet,
// bytes, or the end of the stream (or an error, which ends it too).
Waiting peek(int fd) {
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return Waiting::bytes;
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Waiting::nothing : Waiting::end;
}

IpAddress remoteAddressOf(const Socket& socket) {
  boost::system::error_code ec;
  const auto address = socket.remote_endpoint(ec).address();
  if (ec) return {};
  return address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes()
                         : address.to_v6().to_bytes();
}

}  // namespace

template <class Stream>
Session<Stream>::Session(Stream stream, LoopConnections& loop, const ServeContext& context)
    : stream_(std::move(stream)), loop_(loop), context_(context) {
  context_.connections->Add(this);
  request_.remoteAddress = remoteAddressOf(beast::get_lowest_layer(stream_));
}

template <class Stream>
Session<Stream>::~Session() {
  loop_.Untimed(this);
  if (response_) loop_.ReturnWriter(std::move(response_));
  if (buffer_.capacity() > 0) loop_.ReturnBuffers(buffer_, head_);
  context_.connections->Remove(this);
}

template <class Stream>
void Session<Stream>::Start(std::shared_ptr<Session> self) {
  Session& s = *self;
  asio::dispatch(s.stream_.get_executor(), [self = std::move(self)]() mutable {
    Session& s = *self;
    s.reading_deadline();
    StartTransport(s.stream_, [self = std::move(self)](const error_code& ec) {
      if (ec) {
        self->do_close();
        return;
      }
      self->do_read();
    });
  });
}

template <class Stream>
void Session<Stream>::Shutdown(std::shared_ptr<Connection> self) {
  // At once, not on the loop: a worker about to send the response in
  // progress sees it and turns keep-alive off.
  closing_ = true;
  asio::post(stream_.get_executor(), [self = std::move(self), this] { on_shutdown(); });
}

template <class Stream>
void Session<Stream>::on_shutdown() {
  closing_ = true;
  {
    auto held = loop_.Hold();
    if (onWorker_) return;  // the worker sees closing_ and hands the session back
  }
  if ((state_ == State::reading && idle()) || state_ == State::draining) do_close();
}

template <class Stream>
bool Session<Stream>::Expire(bool waitingForRequest) {
  // The read of a request that came just now may be queued behind this
  // call: closing would throw the request away unanswered.
  if (waitingForRequest && state_ == State::reading && idle()) {
    int fd = parkedFd_ >= 0 ? parkedFd_ : beast::get_lowest_layer(stream_).native_handle();
    if (peek(fd) == Waiting::bytes) {
      reading_deadline();
      Wake();
      return false;
    }
  }
  do_close();
  return true;
}

template <class Stream>
void Session<Stream>::Park() {
  if (state_ != State::reading || !idle() || parkedFd_ >= 0) return;
  if constexpr (!std::is_same_v<Stream, Socket>) {
    if (stream_.HasPending()) return;
  }
  Socket& socket = beast::get_lowest_layer(stream_);
  error_code ec;
  bool v6 = socket.local_endpoint(ec).address().is_v6();
  if (ec) return;
  int fd = socket.release(ec);
  if (ec) return;
  // The wait in progress completes cancelled; it is no longer the current one.
  ++waits_;
  parkedFd_ = fd;
  parkedV6_ = v6;
  if (!loop_.Park(fd, this)) {
    if (!unpark()) {
      do_close();
      return;
    }
    start_read();
    return;
  }
  parkedSelf_ = self();
}

template <class Stream>
void Session<Stream>::Wake() {
  if (parkedFd_ < 0) return;
  // A client that has gone closes here, without a record in Asio or a
  // read buffer: a crowd of them leaves nothing behind.
  Waiting waiting = peek(parkedFd_);
  if (waiting == Waiting::nothing) return;
  if (waiting == Waiting::end) {
    do_close();
    return;
  }
  loop_.Unpark(parkedFd_);
  auto self = std::move(parkedSelf_);
  if (!unpark()) {
    do_close();
    return;
  }
  read_into_buffer();
}

template <class Stream>
bool Session<Stream>::unpark() {
  int fd = std::exchange(parkedFd_, -1);
  Socket& socket = beast::get_lowest_layer(stream_);
  error_code ec;
  socket.assign(parkedV6_ ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  // An encrypting stream reads the descriptor itself, and must not block.
  socket.non_blocking(true, ec);
  return true;
}

// No byte of a next request has arrived.
template <class Stream>
bool Session<Stream>::idle() const {
  return buffer_.size() == 0 && !(parser_ && parser_->got_some());
}

template <class Stream>
void Session<Stream>::reading_deadline() {
  loop_.Reading(this, std::chrono::steady_clock::now() + context_.headTimeout);
}

template <class Stream>
void Session<Stream>::writing_deadline() {
  loop_.Writing(this, std::chrono::steady_clock::now() + context_.writeTimeout);
}

template <class Stream>
void Session<Stream>::do_read() {
  reset_request();
  if (buffer_.size() > 0) {
    reading_deadline();
    parse();  // a pipelined request is already here
    return;
  }
  loop_.Idle(this, std::chrono::steady_clock::now() + context_.idleTimeout);
  read_some();
}

template <class Stream>
void Session<Stream>::reset_request() {
  state_ = State::reading;
  // An idle connection keeps no storage of its last request: the next one
  // borrows what it needs.
  for (std::string* text : {&request_.method, &request_.target, &request_.path, &request_.rawQuery}) {
    text->clear();
    text->shrink_to_fit();
  }
  request_.header = Header();
  request_.version = 11;
  if (response_) loop_.ReturnWriter(std::move(response_));
  if (buffer_.size() == 0 && buffer_.capacity() > 0) loop_.ReturnBuffers(buffer_, head_);
  progress_ = {};
  parser_.emplace(request_);
  parser_->eager(true);
  parser_->header_limit(headerLimit);
  parser_->body_limit(bodyLimit);
  continueSent_ = false;
  blankLines_ = 0;
}

template <class Stream>
void Session<Stream>::read_some() {
  if (closing_ && idle()) {
    do_close();
    return;
  }
  start_read();
}

template <class Stream>
void Session<Stream>::start_read() {
  if (buffer_.size() > 0) {
    read_into_buffer();
    return;
  }
  // Nothing of a request is here yet: wait for it without a buffer.
  WaitReadable(stream_, peeked_, [self = self(), wait = ++waits_](const error_code& ec) {
    if (self->state_ == State::closed || wait != self->waits_) return;
    if (ec) {
      self->do_close();
      return;
    }
    self->read_into_buffer();
  });
}

template <class Stream>
void Session<Stream>::read_into_buffer() {
  // The socket has bytes: a request has begun, and its read must not find
  // the connection still on the idle list, where the sweep or an eviction
  // would take it for one with nothing to say.
  if (idle()) reading_deadline();
  if (buffer_.capacity() == 0) loop_.BorrowBuffers(buffer_, head_);
  stream_.async_read_some(buffer_.prepare(readSize), [self = self()](const error_code& ec, std::size_t bytes) {
    self->on_read(ec, bytes);
  });
}

template <class Stream>
void Session<Stream>::on_read(const error_code& ec, std::size_t bytes) {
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

template <class Stream>
void Session<Stream>::parse() {
  if (!skip_blank_lines()) {
    read_some();
    return;
  }
  for (;;) {
    error_code ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == beast::http::error::need_more) break;
    if (ec) {
      if (ec == beast::http::error::header_limit && !parser_->HasRequestLine()) {
        reject(414, "414 URI Too Long");
      } else if (ec == beast::http::error::header_limit) {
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

// Drops the empty lines ahead of a request line, up to the limit; false
// while the buffer ends halfway through one.
template <class Stream>
bool Session<Stream>::skip_blank_lines() {
  if (parser_->got_some()) return true;
  while (blankLines_ < blankLineLimit) {
    std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (bytes == "\r") return false;
    if (!bytes.starts_with("\r\n")) break;
    buffer_.consume(2);
    ++blankLines_;
  }
  return true;
}

// The client waits for this before it sends the body.
template <class Stream>
void Session<Stream>::write_continue() {
  continueSent_ = true;
  asio::async_write(stream_, asio::buffer(continueResponse.data(), continueResponse.size()),
                    [self = self()](const error_code& ec, std::size_t) {
                      if (self->state_ == State::closed) return;
                      if (ec) {
                        self->do_close();
                        return;
                      }
                      self->read_some();
                    });
}

template <class Stream>
void Session<Stream>::handle_request() {
  state_ = State::handling;
  loop_.Untimed(this);
  keepAlive_ = parser_->keep_alive() && !closing_;
  if (parser_->Version() / 10 != 1) {
    reject(400, "400 Bad Request");
    return;
  }
  if (!ParseTarget(request_.method, request_.target, request_.path, request_.rawQuery)) {
    reject(400, "400 Bad Request");
    return;
  }
  if (std::string_view fault = hostFault(request_); !fault.empty()) {
    reject(400, fault);
    return;
  }
  response_ = loop_.BorrowWriter();
  if (request_.target == "*") {
    do_write();  // OPTIONS * is about the server itself: 200, no body
    return;
  }
  serve(false);
}

// Takes the request as far as it goes on this thread: the loop, or (with
// onWorker) the worker, which then posts the request back.
template <class Stream>
void Session<Stream>::serve(bool onWorker) noexcept {
  ServeMux::Served served = ServeMux::Served::done;
  try {
    served = context_.mux->Serve(*response_, request_, progress_, onWorker);
  } catch (...) {
    // A handler that throws must not take the connection's thread with it.
    failed_ = true;
    response_->Reset();
    Error(*response_, "500 Internal Server Error", 500);
  }
  if (onWorker) return;
  if (served == ServeMux::Served::done) {
    do_write();
    return;
  }
  work_.emplace(stream_.get_executor());
  {
    auto held = loop_.Hold();
    onWorker_ = true;
  }
  context_.pool->Submit(self());
}

template <class Stream>
void Session<Stream>::Run(std::shared_ptr<WorkerPool::Job> job) {
  serve(true);
  if constexpr (std::is_same_v<Stream, Socket>) {
    sendFromWorker(std::move(job));
  } else {
    handBack(std::move(job), [](Session& s) { s.do_write(); });
  }
}

template <class Stream>
void Session<Stream>::Refuse(std::shared_ptr<WorkerPool::Job> job) {
  handBack(std::move(job), [](Session& s) {
    s.response_->Reset();
    Error(*s.response_, noWorker, 503);
    s.do_write();
  });
}

template <class Stream>
void Session<Stream>::sendFromWorker(std::shared_ptr<WorkerPool::Job> job) {
  prepare_write();
  std::size_t sent = send_now();
  std::size_t total = head_.size() + (sendBody_ ? response_->BodyView().size() : 0);
  if (sent < total) {
    handBack(std::move(job), [sent](Session& s) {
      if (s.state_ == State::closed) return;
      s.writing_deadline();
      s.write_from(sent);
    });
    return;
  }
  if (!keepAlive_ || buffer_.size() > 0) {
    handBack(std::move(job), [](Session& s) { s.on_write({}); });
    return;
  }
  reset_request();
  auto held = loop_.Hold();
  if (closing_) {
    held.unlock();
    handBack(std::move(job), [](Session& s) { s.on_write({}); });
    return;
  }
  // The loop may end, and be destroyed, once the read is pending and the
  // session could be gone; this thread keeps the loop running until it has
  // let go of its reference to the session.
  auto work = std::move(*work_);
  work_.reset();
  loop_.Idle(held, this, std::chrono::steady_clock::now() + context_.idleTimeout);
  onWorker_ = false;
  start_read();
  held.unlock();
  job.reset();
}

// The loop may end as soon as the response is out; the post keeps it going
// until then, and takes the last reference this thread held, so that the
// session always dies on its loop.
template <class Stream>
template <class Next>
void Session<Stream>::handBack(std::shared_ptr<WorkerPool::Job> job, Next next) {
  auto work = std::move(*work_);
  work_.reset();
  auto self = std::static_pointer_cast<Session>(std::move(job));
  auto executor = stream_.get_executor();
  {
    auto held = loop_.Hold();
    onWorker_ = false;
  }
  asio::post(executor, [self = std::move(self), next] { next(*self); });
}

// Answers a request that cannot be served and closes the connection: what
// follows it on the wire cannot be trusted to start a request.
template <class Stream>
void Session<Stream>::reject(int status, std::string_view text) {
  state_ = State::handling;
  keepAlive_ = false;
  if (!response_) response_ = loop_.BorrowWriter();
  response_->Reset();
  Error(*response_, text, status);
  request_.method.clear();  // the answer carries its body even for HEAD
  do_write();
}

template <class Stream>
void Session<Stream>::do_write() {
  if (state_ == State::closed) return;
  prepare_write();
  writing_deadline();
  write_from(0);
}

template <class Stream>
void Session<Stream>::prepare_write() {
  state_ = State::writing;
  ResponseFraming framing{keepAlive_ && !closing_ && !failed_, false};
  head_.clear();
  AppendResponseHead(head_, *response_, request_.version, request_.method == "HEAD", framing,
                     *context_.extraHeaders);
  keepAlive_ = framing.keepAlive;
  sendBody_ = framing.sendBody;
  if (context_.onResponse && *context_.onResponse) (*context_.onResponse)(response_->Status());
}

// Writes the response but for its first `sent` bytes.
template <class Stream>
void Session<Stream>::write_from(std::size_t sent) {
  std::array<asio::const_buffer, 2> buffers{
      asio::buffer(head_), sendBody_ ? asio::buffer(response_->BodyView()) : asio::const_buffer()};
  for (auto& b : buffers) {
    std::size_t skip = std::min(sent, b.size());
    b += skip;
    sent -= skip;
  }
  asio::async_write(stream_, buffers, [self = self()](const error_code& ec, std::size_t) { self->on_write(ec); });
}

// One non-blocking send of the whole response from the worker; the bytes
// it took, 0 on any failure (the loop's write then meets the error again
// and ends the connection).
template <class Stream>
std::size_t Session<Stream>::send_now() {
  std::array<iovec, 2> iov{};
  std::size_t count = 0;
  for (std::string_view part : {std::string_view(head_), sendBody_ ? response_->BodyView() : std::string_view()}) {
    if (part.empty()) continue;
    iov[count].iov_base = const_cast<char*>(part.data());
    iov[count].iov_len = part.size();
    ++count;
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(beast::get_lowest_layer(stream_).native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

template <class Stream>
void Session<Stream>::on_write(const error_code& ec) {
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

template <class Stream>
void Session<Stream>::do_drain() {
  state_ = State::draining;
  if (response_) loop_.ReturnWriter(std::move(response_));
  EndSending(stream_);
  if (closing_) {
    do_close();
    return;
  }
  reading_deadline();
  buffer_.consume(buffer_.size());
  drained_ = 0;
  drain_some();
}

template <class Stream>
void Session<Stream>::drain_some() {
  stream_.async_read_some(buffer_.prepare(readSize), [self = self()](const error_code& ec, std::size_t bytes) {
    if (self->state_ == State::closed) return;
    self->drained_ += bytes;
    if (ec || self->drained_ > drainLimit) {
      self->do_close();
      return;
    }
    self->drain_some();
  });
}

template <class Stream>
void Session<Stream>::do_close() {
  if (state_ == State::closed) return;
  // A worker still has the request: it posts it back, and the write then
  // meets the closed stream.
  state_ = State::closed;
  loop_.Untimed(this);
  if (parkedFd_ >= 0) {
    loop_.Unpark(parkedFd_);
    ::close(std::exchange(parkedFd_, -1));
    // Let go once the caller is done with the session.
    asio::post(stream_.get_executor(), [self = std::move(parkedSelf_)] {});
    return;
  }
  error_code ignored;
  beast::get_lowest_layer(stream_).close(ignored);
}

template class Session<Socket>;
template class Session<TlsStream>;

void OpenTls(Socket&& socket, LoopConnections& loop, const ServeContext& context) {
  std::optional<TlsStream> stream = TlsStream::Over(std::move(socket), (*context.tlsContext)());
  if (!stream) return;
  Session<TlsStream>::Start(MakeConnection<Session<TlsStream>>(std::move(*stream), loop, context));
}

}  // namespace http::detail
