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
  Outcome run(std::optional<std::string> authorization, bool onWorker, std::uint8_t client = 1) {
    http::Request r;
    r.remoteAddress[15] = client;
    if (authorization) r.header.Set("Authorization", *authorization);
    http::ResponseWriter w;
    http::StepOutcome outcome = step(w, r, onWorker);
    return {outcome, w.Status(), std::string(w.header().Get("WWW-Authenticate"))};
  }

  std::shared_ptr<PasswordCheckSlots> slots = std::make_shared<PasswordCheckSlots>(2);
  std::shared_ptr<FailedAttempts> failures =
      std::make_shared<FailedAttempts>(FailedAttempts::Limits{3, std::chrono::hours(1), 16});
  http::Step step = BasicAuthStep(std::make_shared<webconfig::BasicAuth>(
                                      std::vector<std::pair<std::string, std::string>>{{"alice", kAliceHash}}),
                                  slots, failures);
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

// An address that keeps failing gets 401 without a bcrypt, on the I/O
// thread or the worker alike; credentials already known good still pass
// from it, and other addresses still get their check.
TEST_F(BasicAuthStepTest, AddressThatKeepsFailingIsRefusedWithoutABcrypt) {
  constexpr std::uint8_t guesser = 7, other = 8;
  EXPECT_EQ(run(kAliceRight, true, other).outcome, next);  // now cached
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(kAliceWrong, true, guesser).status, 401);
  // Every slot taken: a check would answer 503, a refusal without one 401.
  ASSERT_TRUE(slots->TryAcquire());
  ASSERT_TRUE(slots->TryAcquire());
  for (bool onWorker : {false, true}) {
    for (const std::string& credentials : {kAliceWrong, kMallory}) {
      Outcome got = run(credentials, onWorker, guesser);
      EXPECT_EQ(got.outcome, answered) << onWorker;
      EXPECT_EQ(got.status, 401) << onWorker;
      EXPECT_EQ(got.challenge, "Basic") << onWorker;
    }
    EXPECT_EQ(run(kAliceRight, onWorker, guesser).outcome, next) << onWorker;
  }
  slots->Release();
  slots->Release();
  EXPECT_EQ(run(kMallory, false, other).outcome, needsWorker);
  EXPECT_EQ(run(kMallory, true, other).status, 401);
}

}  // namespace
}  // namespace server
