#pragma once

#include <functional>

namespace utils {

// Starts watching SIGINT and SIGTERM. Idempotent; from the first call on,
// these signals no longer end the process by themselves: the first one is
// handed to HandleSignals, later ones are ignored.
void SubscribeSignals();

// Waits for the first SIGINT or SIGTERM, logs it and runs callback once.
// Handles only that first signal.
void HandleSignals(const std::function<void()>& callback);

}  // namespace utils
