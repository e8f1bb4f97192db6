#pragma once

#include <functional>

namespace utils {

// What the service does with the stop signal (SIGINT or SIGTERM) that the
// HTTP server's event loop caught: logs it and runs callback. The server
// hands over only the first one.
void HandleSignal(int signo, const std::function<void()>& callback);

}  // namespace utils
