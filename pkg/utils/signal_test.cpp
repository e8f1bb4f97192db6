#include "pkg/utils/signal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace {

// The first signal runs the callback once; later ones neither run it again
// nor end the process.
TEST(HandleSignals, FirstSignalOnlyAndLaterOnesIgnored) {
  utils::SubscribeSignals();
  std::atomic<int> calls{0};
  std::thread watcher([&] { utils::HandleSignals([&] { calls++; }); });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  watcher.join();
  EXPECT_EQ(calls.load(), 1);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
