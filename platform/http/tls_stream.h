#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstddef>
#include <utility>

#include "platform/http/session.h"

namespace http::detail {

// A TLS stream over a session's socket. Reads and writes pass through to
// the SSL stream; the one addition is the close_notify: after EndSending,
// the session's next read (the drain after its last response) runs the
// TLS shutdown instead, which sends close_notify, waits for the client's
// own and reports the end of the stream. The session's drain deadline
// bounds it like any read.
class TlsStream {
 public:
  using next_layer_type = boost::asio::ssl::stream<Socket>;
  using executor_type = next_layer_type::executor_type;

  TlsStream(Socket&& socket, boost::asio::ssl::context& context) : stream_(std::move(socket), context) {}

  executor_type get_executor() { return stream_.get_executor(); }
  next_layer_type& next_layer() { return stream_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (!shutdownOnRead_) {
      stream_.async_read_some(buffers, std::forward<Handler>(handler));
      return;
    }
    shutdownOnRead_ = false;
    stream_.async_shutdown([handler = std::forward<Handler>(handler)](const boost::system::error_code& ec) mutable {
      handler(ec ? ec : boost::system::error_code(boost::asio::error::eof), std::size_t{0});
    });
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    stream_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  void ShutdownOnNextRead() { shutdownOnRead_ = true; }

 private:
  next_layer_type stream_;
  bool shutdownOnRead_ = false;
};

// The handshake, under the deadline the session set before it: a client
// that says nothing, or speaks plain HTTP, ends in a closed connection.
template <class Done>
void StartTransport(TlsStream& stream, Done&& done) {
  stream.next_layer().async_handshake(boost::asio::ssl::stream_base::server, std::forward<Done>(done));
}

inline void EndSending(TlsStream& stream) { stream.ShutdownOnNextRead(); }

// ServeContext::open for a TLS server: a context per connection from
// context.tlsContext, so that a new connection sees rotated files.
void OpenTls(Socket&& socket, LoopConnections& loop, const ServeContext& context);

}  // namespace http::detail
