#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/http/connection.h"
#include "platform/http/connection_manager.h"
#include "platform/http/http.h"
#include "platform/http/io_pool.h"
#include "platform/http/listener.h"
#include "platform/http/session.h"
#include "platform/http/tls_stream.h"
#include "platform/http/worker_pool.h"

namespace http {
namespace {

std::size_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// Room left for what is not a connection: the process's own descriptors
// (loops, log, listener) and the files that scrapes hold open, in progress
// or kept for the next scrape (a sixteenth of the limit), and whatever
// handlers hold beyond that.
std::size_t connectionCap(std::size_t limit, std::size_t held) {
  std::size_t reserve = 16 + limit / 8 + held;
  return limit > reserve ? limit - reserve : 1;
}

// A worker blocked on its job for longer than this is taken for stuck, and
// no job waits for it: a scrape takes some tens of microseconds, so one
// that takes milliseconds waits on something.
constexpr std::chrono::milliseconds workerStuckAfter{2};

unsigned workerBound(std::size_t limit) { return static_cast<unsigned>(std::clamp<std::size_t>(limit / 16, 16, 256)); }

// Often enough that a deadline is met within a quarter of the shortest one.
std::chrono::milliseconds sweepInterval(const ServerOptions& o) {
  auto shortest = std::min({o.headTimeout, o.idleTimeout, o.writeTimeout});
  return std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
}

void openPlain(detail::Socket&& socket, detail::LoopConnections& loop, const detail::ServeContext& context) {
  using Session = detail::Session<detail::Socket>;
  Session::Start(detail::MakeConnection<Session>(std::move(socket), loop, context));
}

}  // namespace

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

struct Server::Impl {
  Impl(std::vector<std::string> addresses, std::shared_ptr<const ServeMux> mux, ServerOptions options)
      : addresses(std::move(addresses)),
        mux(std::move(mux)),
        options(std::move(options)),
        context{.mux = this->mux.get(),
                .pool = &pool,
                .connections = &connections,
                .headTimeout = this->options.headTimeout,
                .idleTimeout = this->options.idleTimeout,
                .writeTimeout = this->options.writeTimeout,
                .extraHeaders = &this->options.extraHeaders,
                .open = this->options.tlsContext ? detail::OpenTls : openPlain,
                .tlsContext = &this->options.tlsContext,
                .onResponse = &this->options.onResponse},
        loops(this->options.ioThreads),
        listener(loops, perLoop, context) {
    for (std::size_t i = 0; i < loops.Size(); ++i) {
      perLoop.push_back(std::make_unique<detail::LoopConnections>(
          loops.At(i), [this] { return connections.BurstPassed(); }));
    }
  }
  ~Impl() {
    // The sweep timers belong to the loops, which go first.
    for (auto& loop : perLoop) loop->StopSweeping();
  }

  errors::Error listenLocked();

  enum class Phase { idle, listening, serving, closed };

  const std::vector<std::string> addresses;
  const std::shared_ptr<const ServeMux> mux;
  const ServerOptions options;
  // Declared before the event loops: connections still queued in one when
  // it is destroyed leave these as they go.
  detail::ConnectionManager connections;
  std::vector<std::unique_ptr<detail::LoopConnections>> perLoop;
  detail::WorkerPool pool;
  detail::ServeContext context;
  detail::IoPool loops;
  detail::Listener listener;
  // After the loops: it must go before them. Never re-armed once it fired,
  // so that later signals stay registered and are ignored.
  std::optional<boost::asio::signal_set> signals;
  std::function<void(int)> onSignal;
  std::size_t heldDescriptors = 0;

  std::mutex mu;  // guards phase and served
  Phase phase = Phase::idle;
  bool served = false;
  bool workersStarted = false;
};

errors::Error Server::Impl::listenLocked() {
  if (phase == Phase::closed) return ErrServerClosed();
  if (phase != Phase::idle) return errors::Error("http: server is already listening");
  errors::Error err;
  for (int fd : options.listenSockets) {
    if ((err = listener.Adopt(fd))) break;
  }
  if (options.listenSockets.empty()) {
    for (const auto& address : addresses) {
      if ((err = listener.Open(address, addresses.size() > 1))) break;
    }
  }
  if (err) {
    listener.CloseNow();
    return err;
  }
  phase = Phase::listening;
  return {};
}

Server::Server(std::string address, std::shared_ptr<const ServeMux> mux, ServerOptions options)
    : Server(std::vector<std::string>{std::move(address)}, std::move(mux), std::move(options)) {}

Server::Server(std::vector<std::string> addresses, std::shared_ptr<const ServeMux> mux, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(addresses), std::move(mux), std::move(options))) {}

Server::~Server() = default;

void Server::HoldDescriptors(std::size_t count) { impl_->heldDescriptors = count; }

void Server::OnStopSignal(std::function<void(int signo)> handler) {
  impl_->signals.emplace(impl_->loops.Main(), SIGINT, SIGTERM);
  impl_->onSignal = std::move(handler);
}

errors::Error Server::Listen() {
  std::lock_guard lock(impl_->mu);
  return impl_->listenLocked();
}

unsigned short Server::Port() const { return impl_->listener.Port(); }

std::vector<unsigned short> Server::Ports() const {
  std::lock_guard lock(impl_->mu);
  return impl_->listener.Ports();
}

errors::Error Server::ListenAndServe() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.phase == Impl::Phase::serving) return errors::Error("http: server is already serving");
    if (s.phase != Impl::Phase::listening) {
      if (auto err = s.listenLocked()) return err;
    }
    const std::size_t limit = descriptorLimit();
    if (!s.workersStarted) {
      unsigned warm = std::max(1u, s.options.workerThreads);
      unsigned max = s.options.maxWorkerThreads != 0 ? s.options.maxWorkerThreads : workerBound(limit);
      if (auto err = s.pool.Start(warm, max, s.options.workerIdleTimeout, workerStuckAfter)) {
        s.listener.CloseNow();
        s.phase = Impl::Phase::idle;
        return err;
      }
      s.workersStarted = true;
    }
    if (auto err = s.loops.Start()) {
      s.listener.CloseNow();
      s.phase = Impl::Phase::idle;
      return err;
    }
    for (auto& loop : s.perLoop) {
      boost::asio::post(loop->Loop(), [loop = loop.get(), interval = sweepInterval(s.options)] {
        loop->StartSweeping(interval);
      });
    }
    if (s.signals) {
      s.signals->async_wait([&s](const boost::system::error_code& ec, int signo) {
        if (!ec) s.onSignal(signo);
      });
    }
    const std::size_t cap = connectionCap(limit, s.heldDescriptors);
    s.listener.Start(s.options.maxConnections != 0 ? std::min(s.options.maxConnections, cap) : cap);
    s.phase = Impl::Phase::serving;
    s.served = true;
  }

  // Returns once nothing is left to do: after Shutdown, when the acceptor
  // is closed, the sweeps stopped and the last connection has gone.
  s.loops.Run();
  return ErrServerClosed();
}

errors::Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    switch (s.phase) {
      case Impl::Phase::idle:
        s.phase = Impl::Phase::closed;
        return {};
      case Impl::Phase::listening:
        s.listener.CloseNow();
        s.phase = Impl::Phase::closed;
        return {};
      case Impl::Phase::serving:
        s.phase = Impl::Phase::closed;
        s.listener.Shutdown();
        for (auto& loop : s.perLoop) {
          boost::asio::post(loop->Loop(), [loop = loop.get()] { loop->StopSweeping(); });
        }
        // The wait alone would keep the loop running; the signals stay caught.
        if (s.signals) boost::asio::post(s.loops.Main(), [&s] { s.signals->cancel(); });
        break;
      case Impl::Phase::closed:
        if (!s.served) return {};
        break;
    }
  }
  if (!s.connections.WaitAllClosed(deadline)) return ErrShutdownDeadline();
  return {};
}

// Never destroyed: event-loop threads may still read them while the process exits.
const errors::Error& ErrServerClosed() {
  static const auto* err = new errors::Error("http: Server closed");
  return *err;
}

bool IsServerClosed(const errors::Error& err) { return err.Is(ErrServerClosed()); }

const errors::Error& ErrShutdownDeadline() {
  static const auto* err = new errors::Error("http: shutdown deadline exceeded");
  return *err;
}

}  // namespace http
