/*
 * Logs a received signal under a readable name, then runs the callback on the calling thread.
 */
#include "pkg/utils/signal.h"

#include <signal.h>

#include "pkg/logger/logger.h"

namespace utils {
namespace {

const char* signalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    // Other signals are logged too, without their number.
    default:
      return "signal";
  }
}

}  // namespace

void HandleSignal(int signo, const std::function<void()>& callback) {
  logger::Infof("service received signal: {}", signalName(signo));
  callback();
}

}  // namespace utils
