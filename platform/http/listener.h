#pragma once

#include <atomic>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/http/connection.h"
#include "platform/http/io_pool.h"
#include "platform/http/session.h"

namespace http::detail {

// The listening socket and its accept loop. Accepting and closing run on
// the listener's own strand. At the connection cap, or when accept runs out
// of descriptors, it closes the longest-idle connections and waits for room
// instead of spinning.
class Listener {
 public:
  // Listens on loops.Main() and hands connections to the loops in turn.
  Listener(IoPool& loops, std::vector<std::unique_ptr<LoopConnections>>& perLoop, const ServeContext& context);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Resolves "host:port", binds and listens. The error reads like
  // "listen tcp 127.0.0.1:8080: bind: address already in use".
  errors::Error Open(const std::string& address);
  unsigned short Port() const { return port_.load(std::memory_order_relaxed); }

  // Starts accepting once the event loop runs, up to cap connections.
  void Start(std::size_t cap);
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
  void evict(std::size_t count);
  void wait_for_room();
  void close();

  IoPool& loops_;
  std::vector<std::unique_ptr<LoopConnections>>& perLoop_;
  const ServeContext& context_;
  Strand strand_;
  Acceptor acceptor_;
  Timer retry_;
  std::chrono::milliseconds retryDelay_{0};
  std::atomic<unsigned short> port_{0};
  std::size_t cap_ = 0;
  std::size_t next_ = 0;
  bool closed_ = false;
};

}  // namespace http::detail
