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
const std::string kBob = basic("Ym9iOnNlY3JldA==");          // bob:secret
const std::string kCarol = basic("Y2Fyb2w6c2VjcmV0");        // carol:secret

struct Outcome {
  http::StepOutcome outcome;
  int status;
  std::string challenge;
};

class BasicAuthStepTest : public ::testing::Test {
 protected:
  Outcome run(std::optional<std::string> authorization, bool onWorker, std::uint8_t client = 1) {
    http::Request r;
    r.remoteAddress = address(client);
    if (authorization) r.header.Set("Authorization", *authorization);
    http::ResponseWriter w;
    http::StepOutcome outcome = step(w, r, onWorker);
    return {outcome, w.Status(), std::string(w.header().Get("WWW-Authenticate"))};
  }

  static http::IpAddress address(std::uint8_t client) {
    http::IpAddress a{};
    a[15] = client;
    return a;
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
  ASSERT_TRUE(slots->TryAcquire(true));
  ASSERT_TRUE(slots->TryAcquire(true));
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
  slots->Release();
  EXPECT_EQ(run(kAliceWrong, true).status, 401);
  EXPECT_EQ(run(kMallory, true).status, 401);
  EXPECT_TRUE(slots->TryAcquire(true));
  EXPECT_TRUE(slots->TryAcquire(true));
  EXPECT_FALSE(slots->TryAcquire(true));
}

// An address that keeps failing gets 401 without a bcrypt, on the I/O
// thread or the worker alike; credentials already known good still pass
// from it, and other addresses still get their check.
TEST_F(BasicAuthStepTest, AddressThatKeepsFailingIsRefusedWithoutABcrypt) {
  constexpr std::uint8_t guesser = 7, other = 8;
  EXPECT_EQ(run(kAliceRight, true, other).outcome, next);  // now cached
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(kAliceWrong, true, guesser).status, 401);
  // Every slot taken: a check would answer 503, a refusal without one 401.
  ASSERT_TRUE(slots->TryAcquire(true));
  ASSERT_TRUE(slots->TryAcquire(true));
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

// The last free slot is kept for addresses with a clean standing. An
// address with a check in progress, even its very first (a burst of
// guesses before any has failed), or with a recent failure, cannot take it:
// a scraper with new credentials on another address still gets its check.
TEST_F(BasicAuthStepTest, LastSlotIsKeptForCleanAddresses) {
  constexpr std::uint8_t guesser = 7, scraper = 8;
  struct Case {
    const char* name;
    bool failedBefore;
    std::string scraperCredentials;  // new to the service in each case
  } cases[] = {
      {"burst before any failure", false, kBob},
      {"after a failure", true, kCarol},
  };
  for (const Case& c : cases) {
    failures = std::make_shared<FailedAttempts>(FailedAttempts::Limits{3, std::chrono::hours(1), 16});
    step = BasicAuthStep(std::make_shared<webconfig::BasicAuth>(std::vector<std::pair<std::string, std::string>>{
                             {"alice", kAliceHash}, {"bob", kAliceHash}, {"carol", kAliceHash}}),
                         slots, failures);
    if (c.failedBefore) {
      EXPECT_EQ(run(kAliceWrong, true, guesser).status, 401) << c.name;
    }
    // The guesser's check in progress holds one slot.
    const FailedAttempts::Standing standing = failures->BeginCheck(address(guesser), FailedAttempts::Clock::now());
    ASSERT_TRUE(slots->TryAcquire(standing == FailedAttempts::Standing::clean)) << c.name;
    for (bool onWorker : {false, true}) {
      Outcome got = run(kAliceWrong, onWorker, guesser);
      EXPECT_EQ(got.outcome, answered) << c.name << onWorker;
      EXPECT_EQ(got.status, 503) << c.name << onWorker;
    }
    EXPECT_EQ(run(c.scraperCredentials, false, scraper).outcome, needsWorker) << c.name;
    EXPECT_EQ(run(c.scraperCredentials, true, scraper).outcome, next) << c.name;
    slots->Release();
    failures->EndCheck(address(guesser), FailedAttempts::Clock::now(), true);
  }
}

}  // namespace
}  // namespace server
