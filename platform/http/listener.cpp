#include "platform/http/listener.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <utility>

#include "platform/http/address.h"
#include "platform/http/connection_manager.h"

namespace http::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

std::string reason(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return errors::SystemText(ec.value());
  return ec.message();
}

// Connections closed at once when room is needed: a little ahead, so that
// a crowd of idle clients is not let in one eviction at a time.
std::size_t evictBatch(std::size_t cap) { return std::max<std::size_t>(1, cap / 64); }

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

Listener::Listener(IoPool& loops, std::vector<std::unique_ptr<LoopConnections>>& perLoop, const ServeContext& context)
    : loops_(loops), perLoop_(perLoop), context_(context), strand_(asio::make_strand(loops.Main())) {}

Listener::Endpoint& Listener::add() {
  closed_ = false;
  endpoints_.push_back(std::make_unique<Endpoint>(strand_));
  return *endpoints_.back();
}

errors::Error Listener::Open(const std::string& address, bool v6Only) {
  auto [hp, err] = SplitHostPort(address);
  if (err) return errors::Errorf("listen tcp: {}", err);

  Endpoint& e = add();
  error_code ec;
  tcp::endpoint endpoint;
  std::string shown = address;
  if (hp.host.empty()) {
    // Every local address: one dual-stack socket, or IPv4 alone where the
    // system has no IPv6.
    endpoint = tcp::endpoint(tcp::v6(), hp.port);
    e.acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
      e.acceptor.set_option(asio::ip::v6_only(false), ec);
      if (ec) {
        error_code ignored;
        e.acceptor.close(ignored);
      }
    }
    if (ec) {
      ec.clear();
      endpoint = tcp::endpoint(tcp::v4(), hp.port);
    }
  } else if (auto ip = asio::ip::make_address(hp.host, ec); !ec) {
    endpoint = tcp::endpoint(ip, hp.port);
    shown = endpointText(endpoint);
  } else {
    ec.clear();
    tcp::resolver resolver(loops_.Main());
    auto results = resolver.resolve(hp.host, std::to_string(hp.port), ec);
    if (ec || results.empty()) {
      if (!ec || ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
        return errors::Errorf("listen tcp: lookup {}: no such host", hp.host);
      }
      return errors::Errorf("listen tcp: lookup {}: {}", hp.host, reason(ec));
    }
    // Prefer IPv4, as a name like "localhost" usually means 127.0.0.1.
    endpoint = results.begin()->endpoint();
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) {
        endpoint = entry.endpoint();
        break;
      }
    }
    shown = endpointText(endpoint);
  }
  return listen(e, endpoint, shown, v6Only);
}

errors::Error Listener::listen(Endpoint& e, const tcp::endpoint& endpoint, const std::string& shown, bool v6Only) {
  error_code ec;
  if (!e.acceptor.is_open()) {
    e.acceptor.open(endpoint.protocol(), ec);
    if (ec) return errors::Errorf("listen tcp {}: socket: {}", shown, reason(ec));
  }
  // Beside other sockets, "[::]:port" must not also take IPv4 and so
  // collide with "0.0.0.0:port".
  if (v6Only && endpoint.address().is_v6()) e.acceptor.set_option(asio::ip::v6_only(true), ec);
  e.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  e.acceptor.bind(endpoint, ec);
  if (ec) {
    error_code ignored;
    e.acceptor.close(ignored);
    return errors::Errorf("listen tcp {}: bind: {}", shown, reason(ec));
  }
  e.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    e.acceptor.close(ignored);
    return errors::Errorf("listen tcp {}: listen: {}", shown, reason(ec));
  }
  if (endpoints_.size() == 1) port_.store(e.acceptor.local_endpoint(ec).port(), std::memory_order_relaxed);
  return {};
}

errors::Error Listener::Adopt(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return errors::Errorf("listen fd {}: getsockname: {}", fd, errors::SystemText(errno));
  }
  Endpoint& e = add();
  error_code ec;
  e.acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return errors::Errorf("listen fd {}: {}", fd, reason(ec));
  if (endpoints_.size() == 1) port_.store(e.acceptor.local_endpoint(ec).port(), std::memory_order_relaxed);
  return {};
}

std::vector<unsigned short> Listener::Ports() {
  std::vector<unsigned short> ports;
  for (auto& e : endpoints_) {
    error_code ec;
    ports.push_back(e->acceptor.local_endpoint(ec).port());
  }
  return ports;
}

void Listener::Start(std::size_t cap) {
  cap_ = std::max<std::size_t>(cap, 1);
  asio::post(strand_, [this] {
    for (auto& e : endpoints_) do_accept(*e);
  });
}

void Listener::do_accept(Endpoint& e) {
  if (closed_) return;
  e.acceptor.async_accept(perLoop_[next_]->Loop(),
                          [this, &e](const error_code& ec, Socket socket) { on_accept(e, ec, std::move(socket)); });
}

void Listener::on_accept(Endpoint& e, const error_code& ec, Socket socket) {
  if (closed_) return;  // a connection that raced the shutdown is dropped
  if (ec) {
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE) evict(evictBatch(cap_));
    // Out of descriptors or memory, or an aborted handshake: try again
    // shortly instead of spinning or giving up.
    e.retryDelay = std::min(std::max(e.retryDelay * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
    e.retry.expires_after(e.retryDelay);
    e.retry.async_wait([this, &e](const error_code& waitError) {
      if (!waitError) do_accept(e);
    });
    return;
  }
  e.retryDelay = std::chrono::milliseconds(0);
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  LoopConnections& loop = *perLoop_[next_];
  next_ = (next_ + 1) % perLoop_.size();
  try {
    context_.open(std::move(socket), loop, context_);
  } catch (const std::bad_alloc&) {
    // The connection is dropped; the server goes on accepting.
  }
  std::size_t open = context_.connections->Count();
  if (open < cap_) {
    do_accept(e);
    return;
  }
  // At the cap: once a client is waiting, make room for it.
  e.acceptor.async_wait(tcp::acceptor::wait_read, [this, &e](const error_code& waitError) {
    if (closed_ || waitError) return;
    std::size_t open = context_.connections->Count();
    if (open >= cap_) evict(open - cap_ + evictBatch(cap_));
    wait_for_room(e);
  });
}

// Closes count connections in all, a share on every loop.
void Listener::evict(std::size_t count) {
  std::size_t share = (count + perLoop_.size() - 1) / perLoop_.size();
  for (auto& loop : perLoop_) {
    asio::post(loop->Loop(), [loop = loop.get(), share, idle = context_.idleTimeout, head = context_.headTimeout] {
      loop->Evict(share, idle, head);
    });
  }
}

// Resumes accepting once a connection has gone; no polling meanwhile. The
// registry holds one wait: the first socket to pause asks for it.
void Listener::wait_for_room(Endpoint& e) {
  waiting_.push_back(&e);
  if (waiting_.size() > 1) return;
  context_.connections->WhenBelow(cap_, [this] { asio::post(strand_, [this] { resume(); }); });
}

void Listener::resume() {
  std::vector<Endpoint*> paused;
  paused.swap(waiting_);
  for (Endpoint* e : paused) do_accept(*e);
}

void Listener::Shutdown() {
  asio::post(strand_, [this] {
    close();
    // Every session that will ever exist is registered by now: sessions are
    // created on this strand, and the acceptor is closed.
    for (auto& session : context_.connections->Snapshot()) {
      Connection& c = *session;
      c.Shutdown(std::move(session));
    }
    context_.connections->CloseAdmission();
    loops_.Release();
  });
}

void Listener::CloseNow() {
  close();
  endpoints_.clear();
  waiting_.clear();
  port_.store(0, std::memory_order_relaxed);
}

void Listener::close() {
  closed_ = true;
  error_code ignored;
  for (auto& e : endpoints_) {
    e->acceptor.close(ignored);
    e->retry.cancel();
  }
}

}  // namespace http::detail
