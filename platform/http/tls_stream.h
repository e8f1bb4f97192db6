#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <cstddef>
#include <optional>
#include <utility>

#include "platform/http/transport.h"

struct ssl_st;

namespace http::detail {

// A TLS stream straight on a session's socket: OpenSSL reads and writes
// the descriptor itself and the stream waits on the socket for whatever
// OpenSSL wants next. No copy of the records is kept in between, and the
// SSL releases its record buffers whenever they are empty, so that an idle
// connection holds little more than its keys.
//
// The one addition is the close_notify: after EndSending, the session's
// next read (the drain after its last response) runs the TLS shutdown
// instead, which sends close_notify, waits for the client's own and reports
// the end of the stream. The session's drain deadline bounds it like any read.
//
// Like the socket, it is used from the session's owner only, one
// operation at a time.
class TlsStream {
 public:
  using executor_type = Socket::executor_type;
  using next_layer_type = Socket;

  // Takes over ssl, which must not be attached to a descriptor yet.
  TlsStream(Socket&& socket, ssl_st* ssl);
  // A stream over socket with an SSL of its own from context, whose
  // reference it takes over. Without one (no context, OpenSSL out of
  // memory) the socket is closed: that client is turned away, the server
  // goes on.
  static std::optional<TlsStream> Over(Socket&& socket, ssl_ctx_st* context);
  TlsStream(TlsStream&& other) noexcept;
  TlsStream& operator=(TlsStream&&) = delete;
  ~TlsStream();

  executor_type get_executor() { return socket_.get_executor(); }
  Socket& next_layer() { return socket_; }

  // Handler(error_code, std::size_t) in each.
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (shutdownOnRead_) {
      shutdownOnRead_ = false;
      run(Operation::shutdown, nullptr, 0, std::forward<Handler>(handler));
      return;
    }
    boost::asio::mutable_buffer b = first(buffers);
    run(Operation::read, b.data(), b.size(), std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    boost::asio::const_buffer b = first(buffers);
    run(Operation::write, const_cast<void*>(b.data()), b.size(), std::forward<Handler>(handler));
  }
  template <class Handler>
  void async_handshake(Handler&& handler) {
    run(Operation::handshake, nullptr, 0, std::forward<Handler>(handler));
  }
  // Handler(error_code): decrypted or undecrypted bytes are here already,
  // or the socket has some.
  template <class Handler>
  void async_wait_readable(Handler&& handler) {
    if (!HasPending()) {
      WaitForBytes(socket_, peeked_, std::forward<Handler>(handler));
      return;
    }
    boost::asio::post(socket_.get_executor(), [handler = std::forward<Handler>(handler)]() mutable {
      handler(boost::system::error_code());
    });
  }

  void ShutdownOnNextRead() { shutdownOnRead_ = true; }
  // Decrypted or undecrypted bytes are here already.
  bool HasPending() const;

 private:
  enum class Operation { handshake, read, write, shutdown };
  // What one OpenSSL call came to: done (with bytes for a read or write),
  // waiting for the socket to be readable or writable, or failed.
  struct Step {
    enum { done, wantRead, wantWrite, failed } outcome;
    std::size_t bytes = 0;
    boost::system::error_code error;
  };

  template <class Buffers>
  static auto first(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (it->size() > 0) return *it;
    }
    return *boost::asio::buffer_sequence_begin(buffers);
  }

  Step attempt(Operation op, void* data, std::size_t size);

  // Repeats op until OpenSSL is done with it, waiting on the socket in
  // between. The first attempt's result is posted, never given from here.
  template <class Handler>
  void run(Operation op, void* data, std::size_t size, Handler&& handler) {
    resume(op, data, size, std::forward<Handler>(handler), true);
  }
  template <class Handler>
  void resume(Operation op, void* data, std::size_t size, Handler handler, bool initiating) {
    Step step = attempt(op, data, size);
    if (step.outcome == Step::wantRead || step.outcome == Step::wantWrite) {
      auto next = [this, op, data, size, handler = std::move(handler)](const boost::system::error_code& ec) mutable {
        if (ec) {
          handler(ec, std::size_t{0});
          return;
        }
        resume(op, data, size, std::move(handler), false);
      };
      if (step.outcome == Step::wantRead) {
        WaitForBytes(socket_, peeked_, std::move(next));
      } else {
        socket_.async_wait(boost::asio::socket_base::wait_write, std::move(next));
      }
      return;
    }
    if (op == Operation::shutdown && !step.error) step.error = boost::asio::error::eof;
    if (!initiating) {
      handler(step.error, step.bytes);
      return;
    }
    boost::asio::post(socket_.get_executor(), [handler = std::move(handler), step]() mutable {
      handler(step.error, step.bytes);
    });
  }

  Socket socket_;
  ssl_st* ssl_;
  bool shutdownOnRead_ = false;
  char peeked_ = 0;  // where a wait for bytes peeks
};

// The handshake, under the deadline the session set before it: a client
// that says nothing, or speaks plain HTTP, ends in a closed connection.
template <class Done>
void StartTransport(TlsStream& stream, Done&& done) {
  stream.async_handshake([done = std::forward<Done>(done)](const boost::system::error_code& ec, std::size_t) mutable {
    done(ec);
  });
}

template <class Handler>
void WaitReadable(TlsStream& stream, char&, Handler&& handler) {
  stream.async_wait_readable(std::forward<Handler>(handler));
}

inline void EndSending(TlsStream& stream) { stream.ShutdownOnNextRead(); }

}  // namespace http::detail
