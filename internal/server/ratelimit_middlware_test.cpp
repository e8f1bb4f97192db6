#include "internal/server/ratelimit_middlware.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/logger/logger.h"
#include "pkg/logger/test_helpers.h"
#include "platform/flags/flags.h"

namespace server {
namespace {

using namespace std::chrono_literals;

// Logs in the plain console form at level debug, which shows each line's
// level and its message with escapes, into a buffer.
class RatelimitMiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::ResetForTest(log, false);
    logger::Init(nullptr, "debug");
    // Whatever the option table holds now; the options test below pins the
    // texts themselves.
    interval = duration::Format(*RatelimitOptionValues().RateLimitInterval);
    size = std::to_string(*RatelimitOptionValues().RateLimitSize);
  }
  void TearDown() override { logger::ResetForTest(); }

  std::vector<std::string> constructionLines() const {
    return {"level=info msg=\"ratelimit middleware init\"\n",
            "level=debug msg=\"ratelimit middleware init rateLimitInterval: " + interval +
                ", rateLimitSize: " + size + "\\n\"\n"};
  }

  std::shared_ptr<logger::testutil::FakeWriter> log = std::make_shared<logger::testutil::FakeWriter>();
  std::string interval;
  std::string size;
};

struct Answer {
  bool passed;
  int status;
  std::string contentType;
  std::string body;
};

Answer runStep(const HandlerFunc& step) {
  http::Request incoming;
  incoming.method = "GET";
  incoming.path = "/metrics";
  http::ResponseWriter w;
  const std::vector<HandlerFunc> chain{step};
  Request r = NewRequest(incoming, w, chain);
  step(r);
  if (!r.Error) {
    EXPECT_FALSE(w.HeaderWritten()) << "a passing step leaves the answer to the pipeline";
    return {true, 0, "", ""};
  }
  EXPECT_EQ(r.Error.message(), w.BodyView());
  return {false, w.Status(), std::string(w.header().Get("Content-Type")), w.BodyView()};
}

TEST_F(RatelimitMiddlewareTest, AnswersTooManyRequestsOnceTheBucketIsEmpty) {
  auto [limiter, err] = ratelimit::NewRateLimiter(1h, 2);
  ASSERT_FALSE(err);
  const HandlerFunc step = Ratelimit(limiter);
  EXPECT_EQ(log->lines, constructionLines());
  log->lines.clear();

  EXPECT_TRUE(runStep(step).passed);
  EXPECT_TRUE(runStep(step).passed);
  for (int i = 0; i < 2; ++i) {
    const Answer refused = runStep(step);
    EXPECT_FALSE(refused.passed);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.contentType, "text/html");
    EXPECT_EQ(refused.body, "rate limited");
  }
  EXPECT_TRUE(log->lines.empty()) << "refusals are not logged";

  limiter->refill();
  EXPECT_TRUE(runStep(step).passed);
}

TEST_F(RatelimitMiddlewareTest, WithoutALimiterEveryRequestPasses) {
  // Start-up failed to build the limiter and went on; the construction lines
  // still report the option values.
  const HandlerFunc step = Ratelimit(nullptr);
  EXPECT_EQ(log->lines, constructionLines());
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(runStep(step).passed);
}

// Registering points the process-wide values at the application's own, so
// each case registers on an application of its own and reads back what it
// parsed, whatever ran before. The applications live to the end of the
// process: the values are read through pointers into them afterwards.
TEST_F(RatelimitMiddlewareTest, LogsTheOptionValuesNotTheLimiters) {
  struct Case {
    std::vector<std::string> args;
    duration::Duration interval;
    std::int64_t size;
    bool use;
    std::string intervalText;
    std::string sizeText;
  };
  const Case cases[] = {
      {{}, 1s, 100, false, "1s", "100"},
      {{"--rate_limit_interval=1m30s", "--rate_limit_size=7", "--use_ratelimit"}, 90s, 7, true, "1m30s", "7"},
  };
  static auto& applications = *new std::vector<std::unique_ptr<flags::Application>>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intervalText);
    auto& app = *applications.emplace_back(std::make_unique<flags::Application>("ratelimit_middlware_test"));
    RegisterRatelimitOptions(app);
    app.Parse(c.args);
    const RatelimitOptions& values = RatelimitOptionValues();
    EXPECT_EQ(*values.RateLimitInterval, c.interval);
    EXPECT_EQ(*values.RateLimitSize, c.size);
    EXPECT_EQ(*values.UseRatelimit, c.use);

    log->lines.clear();
    auto [limiter, err] = ratelimit::NewRateLimiter(500ms, 3);
    ASSERT_FALSE(err);
    Ratelimit(limiter);
    interval = c.intervalText;
    size = c.sizeText;
    EXPECT_EQ(log->lines, constructionLines());
  }
}

}  // namespace
}  // namespace server
