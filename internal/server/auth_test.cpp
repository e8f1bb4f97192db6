#include "internal/server/auth.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace server {
namespace {

// "secret" at bcrypt's lowest cost, so a full check takes about a millisecond.
constexpr const char* kAliceHash = "$2b$04$T11.8ZM8WWPcTxRZTr5mEe2PZ7V1PjBjj.HRbeMh7SVdYvXKnulki";

// "Basic " and the base64 of user:password.
std::string basic(std::string_view encoded) { return "Basic " + std::string(encoded); }
const std::string kAliceRight = basic("YWxpY2U6c2VjcmV0");   // alice:secret
const std::string kAliceWrong = basic("YWxpY2U6d3Jvbmc=");   // alice:wrong
const std::string kMallory = basic("bWFsbG9yeTpzZWNyZXQ=");  // mallory:secret

struct Outcome {
  http::StepOutcome outcome;
  int status;
  std::string challenge;
};

class BasicAuthStepTest : public ::testing::Test {
 protected:
  Outcome run(std::optional<std::string> authorization, bool onWorker) {
    http::Request r;
    if (authorization) r.header.Set("Authorization", *authorization);
    http::ResponseWriter w;
    http::StepOutcome outcome = step(w, r, onWorker);
    return {outcome, w.Status(), std::string(w.header().Get("WWW-Authenticate"))};
  }

  std::shared_ptr<PasswordCheckSlots> slots = std::make_shared<PasswordCheckSlots>(2);
  http::Step step = BasicAuthStep(std::make_shared<webconfig::BasicAuth>(
                                      std::vector<std::pair<std::string, std::string>>{{"alice", kAliceHash}}),
                                  slots);
};

constexpr auto next = http::StepOutcome::next;
constexpr auto answered = http::StepOutcome::answered;
constexpr auto needsWorker = http::StepOutcome::needsWorker;

TEST_F(BasicAuthStepTest, RefusalsCarryTheChallenge) {
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    bool onWorker;
  } cases[] = {
      {"no header", std::nullopt, false},
      {"other scheme", "Bearer abc", false},
      {"not base64", basic("!!!"), false},
      {"no colon", basic("YWxpY2U="), false},
      {"wrong password", kAliceWrong, true},
      {"unknown user", kMallory, true},
  };
  for (const auto& c : cases) {
    Outcome got = run(c.authorization, c.onWorker);
    EXPECT_EQ(got.outcome, answered) << c.name;
    EXPECT_EQ(got.status, 401) << c.name;
    EXPECT_EQ(got.challenge, "Basic") << c.name;
  }
}

TEST_F(BasicAuthStepTest, NewCredentialsGoToAWorkerOnceThenPassInline) {
  EXPECT_EQ(run(kAliceRight, false).outcome, needsWorker);
  EXPECT_EQ(run(kAliceWrong, false).outcome, needsWorker);
  EXPECT_EQ(run(kAliceRight, true).outcome, next);
  EXPECT_EQ(run(kAliceRight, false).outcome, next);
  // A wrong password is never remembered as good.
  EXPECT_EQ(run(kAliceWrong, true).status, 401);
  EXPECT_EQ(run(kAliceWrong, false).outcome, needsWorker);
}

TEST_F(BasicAuthStepTest, PasswordChecksBeyondTheSlotsGet503WithoutABcrypt) {
  EXPECT_EQ(run(kAliceRight, true).outcome, next);  // now cached
  ASSERT_TRUE(slots->TryAcquire());
  ASSERT_TRUE(slots->TryAcquire());
  for (bool onWorker : {false, true}) {
    Outcome got = run(kAliceWrong, onWorker);
    EXPECT_EQ(got.outcome, answered) << onWorker;
    EXPECT_EQ(got.status, 503) << onWorker;
    EXPECT_EQ(got.challenge, "") << onWorker;
  }
  // A known scraper is not held up by the guesses.
  EXPECT_EQ(run(kAliceRight, false).outcome, next);
  EXPECT_EQ(run(kAliceRight, true).outcome, next);
  // Checks give their slot back, whatever their answer.
  slots->Release();
  EXPECT_EQ(run(kAliceWrong, true).status, 401);
  EXPECT_EQ(run(kMallory, true).status, 401);
  EXPECT_TRUE(slots->TryAcquire());
  EXPECT_FALSE(slots->TryAcquire());
}

}  // namespace
}  // namespace server
