#pragma once

#include <atomic>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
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

// The listening sockets and their accept loops. Accepting and closing run
// on the listener's own strand, so that every socket shares one connection
// cap, one rotation over the loops and one shutdown. At the cap, or when
// accept runs out of descriptors, it closes the connections that have
// waited longest without a whole request, idle or with one begun, and
// waits for room instead of spinning.
class Listener {
 public:
  using Strand = boost::asio::strand<IoExecutor>;

  // Listens on loops.Main() and hands connections to the loops in turn.
  Listener(IoPool& loops, std::vector<std::unique_ptr<LoopConnections>>& perLoop, const ServeContext& context);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Resolves "host:port", binds and listens: one more socket. The error
  // reads like "listen tcp 127.0.0.1:8080: bind: address already in use".
  // v6Only: an IPv6 address takes IPv6 alone (for a socket among several).
  errors::Error Open(const std::string& address, bool v6Only = false);
  // Takes over a socket that is already listening (socket activation).
  errors::Error Adopt(int fd);
  // The first socket's port.
  unsigned short Port() const { return port_.load(std::memory_order_relaxed); }
  // Every socket's port, before serving.
  std::vector<unsigned short> Ports();

  // Starts accepting once the event loop runs, up to cap connections.
  void Start(std::size_t cap);
  // On the strand: stops accepting, tells every connection that the server
  // is going down, closes admission in the connection registry and lets
  // the loops end once their connections have.
  void Shutdown();
  // Closes and forgets every socket while no event loop runs.
  void CloseNow();

 private:
  using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, Strand>;
  using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                  boost::asio::wait_traits<std::chrono::steady_clock>, Strand>;

  // One listening socket and its own back-off.
  struct Endpoint {
    explicit Endpoint(const Strand& strand) : acceptor(strand), retry(strand) {}
    Acceptor acceptor;
    Timer retry;
    std::chrono::milliseconds retryDelay{0};
  };

  Endpoint& add();
  errors::Error listen(Endpoint& e, const boost::asio::ip::tcp::endpoint& endpoint, const std::string& shown,
                       bool v6Only);
  void do_accept(Endpoint& e);
  void on_accept(Endpoint& e, const boost::system::error_code& ec, Socket socket);
  void evict(std::size_t count);
  void wait_for_room(Endpoint& e);
  void resume();
  void close();

  IoPool& loops_;
  std::vector<std::unique_ptr<LoopConnections>>& perLoop_;
  const ServeContext& context_;
  Strand strand_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  // Sockets paused at the cap with a client waiting, resumed together once
  // there is room: each may then take one connection, so that with several
  // sockets the count may pass the cap by one less than their number.
  std::vector<Endpoint*> waiting_;
  std::atomic<unsigned short> port_{0};
  std::size_t cap_ = 0;
  std::size_t next_ = 0;
  bool closed_ = false;
};

}  // namespace http::detail
