#include "platform/http/listener.h"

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
    : loops_(loops),
      perLoop_(perLoop),
      context_(context),
      strand_(asio::make_strand(loops.Main())),
      acceptor_(strand_),
      retry_(strand_) {}

errors::Error Listener::Open(const std::string& address) {
  closed_ = false;
  auto [hp, err] = SplitHostPort(address);
  if (err) return errors::Errorf("listen tcp: {}", err);

  error_code ec;
  tcp::endpoint endpoint;
  std::string shown = address;
  if (hp.host.empty()) {
    // Every local address: one dual-stack socket, or IPv4 alone where the
    // system has no IPv6.
    endpoint = tcp::endpoint(tcp::v6(), hp.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
      if (ec) {
        error_code ignored;
        acceptor_.close(ignored);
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

  if (!acceptor_.is_open()) {
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return errors::Errorf("listen tcp {}: socket: {}", shown, reason(ec));
  }
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    return errors::Errorf("listen tcp {}: bind: {}", shown, reason(ec));
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    return errors::Errorf("listen tcp {}: listen: {}", shown, reason(ec));
  }
  port_.store(acceptor_.local_endpoint(ec).port(), std::memory_order_relaxed);
  return {};
}

void Listener::Start(std::size_t cap) {
  cap_ = std::max<std::size_t>(cap, 1);
  asio::post(strand_, [this] { do_accept(); });
}

void Listener::do_accept() {
  if (closed_) return;
  acceptor_.async_accept(asio::make_strand(perLoop_[next_]->Loop()),
                         [this](const error_code& ec, Socket socket) { on_accept(ec, std::move(socket)); });
}

void Listener::on_accept(const error_code& ec, Socket socket) {
  if (closed_) return;  // a connection that raced the shutdown is dropped
  if (ec) {
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE) evict(evictBatch(cap_));
    // Out of descriptors or memory, or an aborted handshake: try again
    // shortly instead of spinning or giving up.
    retryDelay_ = std::min(std::max(retryDelay_ * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
    retry_.expires_after(retryDelay_);
    retry_.async_wait([this](const error_code& waitError) {
      if (!waitError) do_accept();
    });
    return;
  }
  retryDelay_ = std::chrono::milliseconds(0);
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
    do_accept();
    return;
  }
  // At the cap: once a client is waiting, make room for it (idle ones only:
  // a connection just accepted may not have shown its request yet).
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](const error_code& waitError) {
    if (closed_ || waitError) return;
    std::size_t open = context_.connections->Count();
    if (open >= cap_) evict(open - cap_ + evictBatch(cap_));
    wait_for_room();
  });
}

// Closes the longest-idle connections of every loop, count in all.
void Listener::evict(std::size_t count) {
  std::size_t share = (count + perLoop_.size() - 1) / perLoop_.size();
  for (auto& loop : perLoop_) {
    asio::post(loop->Loop(), [loop = loop.get(), share] { loop->EvictIdle(share); });
  }
}

// Resumes accepting once a connection has gone; no polling meanwhile.
void Listener::wait_for_room() {
  context_.connections->WhenBelow(cap_, [this] { asio::post(strand_, [this] { do_accept(); }); });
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

void Listener::CloseNow() { close(); }

void Listener::close() {
  closed_ = true;
  error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
}

}  // namespace http::detail
