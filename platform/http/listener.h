#pragma once

#include <atomic>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>

#include "platform/errors/error.h"
#include "platform/http/io_pool.h"
#include "platform/http/session.h"

namespace http::detail {

// The listening socket and its accept loop. Accepting and closing run on
// the listener's own strand.
class Listener {
 public:
  // Listens on loops.Main() and hands connections to the loops in turn.
  Listener(IoPool& loops, const ServeContext& context);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Resolves "host:port", binds and listens. The error reads like
  // "listen tcp 127.0.0.1:8080: bind: address already in use".
  errors::Error Open(const std::string& address);
  unsigned short Port() const { return port_.load(std::memory_order_relaxed); }

  // Starts accepting once the event loop runs.
  void Start();
  // On the strand: stops accepting, tells every connection that the server
  // is going down, closes admission in the connection registry and lets
  // the loops end once their connections have.
  void Shutdown();
  // Closes the socket while no event loop runs.
  void CloseNow();

 private:
  using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, Strand>;
  using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                  boost::asio::wait_traits<std::chrono::steady_clock>, Strand>;

  void do_accept();
  void on_accept(const boost::system::error_code& ec, Socket socket);
  void close();

  IoPool& loops_;
  const ServeContext& context_;
  Strand strand_;
  Acceptor acceptor_;
  Timer retry_;
  std::chrono::milliseconds retryDelay_{0};
  std::atomic<unsigned short> port_{0};
  bool closed_ = false;
};

}  // namespace http::detail
