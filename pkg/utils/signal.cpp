#include "pkg/utils/signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "pkg/logger/logger.h"

namespace utils {
namespace {

// A pipe is the signal queue: the handler only writes the signal number
// (async-signal-safe); with room for one byte per signal, a second signal
// during the stop sequence is simply never read.
int queueFds[2] = {-1, -1};

void onSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(queueFds[1], &b, 1);
  errno = saved;
}

const char* signalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

}  // namespace

void SubscribeSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(queueFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Reads block; only the handler's writes must never block.
    ::fcntl(queueFds[0], F_SETFL, ::fcntl(queueFds[0], F_GETFL) & ~O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

void HandleSignals(const std::function<void()>& callback) {
  SubscribeSignals();
  unsigned char signo = 0;
  ssize_t n;
  do {
    n = ::read(queueFds[0], &signo, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return;
  logger::Infof("service received signal: {}", signalName(signo));
  static std::once_flag once;
  std::call_once(once, callback);
}

}  // namespace utils
