#include "pkg/utils/signal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/logger/logger.h"
#include "pkg/logger/test_helpers.h"

namespace {

// Whether a signal is handed over at all, and only once, is the server's
// part (server_test); this is what the service makes of it.
TEST(HandleSignal, LogsTheSignalThenRunsTheCallback) {
  const std::pair<int, std::string> cases[] = {
      {SIGINT, "level=info msg=\"service received signal: interrupt\"\n"},
      {SIGTERM, "level=info msg=\"service received signal: terminated\"\n"},
  };
  for (const auto& [signo, line] : cases) {
    auto log = std::make_shared<logger::testutil::FakeWriter>();
    logger::ResetForTest(log, false);
    logger::Init(nullptr, "debug");
    std::vector<std::string> seen;
    utils::HandleSignal(signo, [&] { seen = log->lines; });
    EXPECT_EQ(seen, std::vector<std::string>{line}) << "logged before the callback runs";
    logger::ResetForTest();
  }
}

}  // namespace
