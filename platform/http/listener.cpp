#include "platform/http/listener.h"

#include <boost/asio/ip/v6_only.hpp>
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

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

Listener::Listener(IoPool& loops, const ServeContext& context)
    : loops_(loops), context_(context), strand_(asio::make_strand(loops.Main())), acceptor_(strand_), retry_(strand_) {}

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

void Listener::Start() {
  asio::post(strand_, [this] { do_accept(); });
}

void Listener::do_accept() {
  if (closed_) return;
  acceptor_.async_accept(asio::make_strand(loops_.Next()),
                         [this](const error_code& ec, Socket socket) { on_accept(ec, std::move(socket)); });
}

void Listener::on_accept(const error_code& ec, Socket socket) {
  if (closed_) return;  // a connection that raced the shutdown is dropped
  if (ec) {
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
  try {
    std::make_shared<Session>(std::move(socket), context_)->Start();
  } catch (const std::bad_alloc&) {
    // The connection is dropped; the server goes on accepting.
  }
  do_accept();
}

void Listener::Shutdown() {
  asio::post(strand_, [this] {
    close();
    // Every session that will ever exist is registered by now: sessions are
    // created on this strand, and the acceptor is closed.
    for (const auto& session : context_.connections->Snapshot()) session->Shutdown();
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
