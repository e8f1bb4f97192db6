#include <algorithm>
#include <mutex>

#include "platform/http/connection_manager.h"
#include "platform/http/http.h"
#include "platform/http/io_pool.h"
#include "platform/http/listener.h"
#include "platform/http/session.h"
#include "platform/http/worker_pool.h"

namespace http {

struct Server::Impl {
  Impl(std::string address, std::shared_ptr<const ServeMux> mux, ServerOptions options)
      : address(std::move(address)),
        mux(std::move(mux)),
        options(options),
        context{this->mux.get(), &pool, &connections},
        loops(options.ioThreads),
        listener(loops, context) {}

  errors::Error listenLocked();

  enum class Phase { idle, listening, serving, closed };

  const std::string address;
  const std::shared_ptr<const ServeMux> mux;
  const ServerOptions options;
  // Declared before the event loops: sessions still queued in one when it
  // is destroyed leave the registry as they go.
  detail::ConnectionManager connections;
  detail::WorkerPool pool;
  detail::ServeContext context;
  detail::IoPool loops;
  detail::Listener listener;

  std::mutex mu;  // guards phase and served
  Phase phase = Phase::idle;
  bool served = false;
  bool workersStarted = false;
  // ListenAndServe is inside the event loops.
  bool running = false;
  // The Server went away while ListenAndServe was running: the loops' thread
  // owns this Impl now and frees it on the way out.
  bool orphaned = false;
};

errors::Error Server::Impl::listenLocked() {
  if (phase == Phase::closed) return ErrServerClosed();
  if (phase != Phase::idle) return errors::Error("http: server is already listening");
  if (auto err = listener.Open(address)) return err;
  phase = Phase::listening;
  return {};
}

Server::Server(std::string address, std::shared_ptr<const ServeMux> mux, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(mux), options)) {}

Server::~Server() {
  // A request stuck past Shutdown's deadline keeps the loops, and with them
  // ListenAndServe, going. Tearing them down now would pull everything from
  // under that thread, and waiting for it could take forever: hand the
  // machinery over to that thread instead.
  std::lock_guard lock(impl_->mu);
  if (impl_->running) {
    impl_->orphaned = true;
    (void)impl_.release();
  }
}

errors::Error Server::Listen() {
  std::lock_guard lock(impl_->mu);
  return impl_->listenLocked();
}

unsigned short Server::Port() const { return impl_->listener.Port(); }

errors::Error Server::ListenAndServe() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.phase == Impl::Phase::serving) return errors::Error("http: server is already serving");
    if (s.phase != Impl::Phase::listening) {
      if (auto err = s.listenLocked()) return err;
    }
    if (!s.workersStarted) {
      if (auto err = s.pool.Start(std::max(1u, s.options.workerThreads))) {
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
    s.listener.Start();
    s.phase = Impl::Phase::serving;
    s.served = true;
    s.running = true;
  }

  // Returns once nothing is left to do: after Shutdown, when the acceptor
  // is closed and the last connection has gone.
  s.loops.Run();
  bool orphaned;
  {
    std::lock_guard lock(s.mu);
    s.running = false;
    orphaned = s.orphaned;
  }
  if (orphaned) delete &s;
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
