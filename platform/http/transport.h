#pragma once

// What a session stands on: the socket type, what every connection of a
// server shares, and the plain socket's transport steps, which an
// encrypting stream overloads for its own type (tls_stream.h).

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct ssl_ctx_st;

namespace http {
class ServeMux;
}

namespace http::detail {

class ConnectionManager;
class LoopConnections;
class WorkerPool;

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

}  // namespace http::detail
