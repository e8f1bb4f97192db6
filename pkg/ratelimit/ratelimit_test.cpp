#include "pkg/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace ratelimit {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<RateLimiter> mustLimiter(duration::Duration interval, std::int64_t size) {
  auto [limiter, err] = NewRateLimiter(interval, size);
  EXPECT_FALSE(err) << err.message();
  return limiter;
}

TEST(NewRateLimiterTest, RejectsNonPositiveValuesSizeFirst) {
  struct Case {
    const char* name;
    duration::Duration interval;
    std::int64_t size;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"zero size", 1s, 0, "limit must be greater than zero"},
      {"negative size", 1s, -5, "limit must be greater than zero"},
      {"zero interval", 0s, 3, "invalid limit"},
      {"negative interval", -1s, 3, "invalid limit"},
      {"both invalid reports size", 0s, 0, "limit must be greater than zero"},
  };
  for (const auto& c : cases) {
    auto [limiter, err] = NewRateLimiter(c.interval, c.size);
    EXPECT_EQ(limiter, nullptr) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
}

TEST(RateLimiterTest, StartsFullThenRefusesWithRateLimited) {
  auto limiter = mustLimiter(1h, 3);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter->Get()) << "request " << i;
  for (int i = 0; i < 2; ++i) {
    auto err = limiter->Get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "rate limited");
    EXPECT_TRUE(err.Is(ErrRateLimited()));
  }
  // A refused request consumes nothing, so the next tick's token is usable.
  limiter->refill();
  EXPECT_FALSE(limiter->Get());
  EXPECT_TRUE(limiter->Get());
}

TEST(RateLimiterTest, RefillAddsOneTokenPerTickUpToSize) {
  auto limiter = mustLimiter(1h, 2);
  limiter->refill();
  EXPECT_EQ(limiter->Available(), 2) << "a full bucket drops the token";

  ASSERT_FALSE(limiter->Get());
  ASSERT_FALSE(limiter->Get());
  limiter->refill();
  EXPECT_EQ(limiter->Available(), 1);
  // A long idle period (many ticks) fills the bucket, never beyond size.
  for (int i = 0; i < 10; ++i) limiter->refill();
  EXPECT_EQ(limiter->Available(), 2);
}

TEST(RateLimiterTest, CountsStayExactUnderContention) {
  constexpr std::int64_t size = 1000;
  auto limiter = mustLimiter(1h, size);
  std::atomic<int> passed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        if (!limiter->Get()) passed.fetch_add(1);
      }
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), size);
  EXPECT_EQ(limiter->Available(), 0);
}

TEST(RateLimiterTest, ConcurrentRefillsNeverOverfill) {
  constexpr std::int64_t size = 100;
  auto limiter = mustLimiter(1h, size);
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(limiter->Get());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) limiter->refill();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(limiter->Available(), size);
}

TEST(TickerTest, FirstTickOneIntervalAfterStartThenOnTheGrid) {
  const Ticker::Clock::time_point start{};
  Ticker ticker(start, 10ms);
  EXPECT_EQ(ticker.Take(start), start + 10ms);
  EXPECT_EQ(ticker.Take(start + 10ms), start + 20ms);
  EXPECT_EQ(ticker.Take(start + 21ms), start + 30ms);
}

TEST(TickerTest, LateReaderGetsOnePendingTickAndNoCatchUp) {
  const Ticker::Clock::time_point start{};
  Ticker ticker(start, 10ms);
  ASSERT_EQ(ticker.Take(start), start + 10ms);
  // Woken 45ms late: ticks at 20, 30, 40 and 50 were missed; one fires at
  // once, the others are gone and the next one falls at 60.
  EXPECT_EQ(ticker.Take(start + 55ms), start + 55ms);
  EXPECT_EQ(ticker.Take(start + 55ms), start + 60ms);
  EXPECT_EQ(ticker.Take(start + 60ms), start + 70ms);
}

TEST(TickerTest, HugePeriodDoesNotOverflowTheClock) {
  const auto start = Ticker::Clock::now();
  Ticker ticker(start, duration::Duration::max());
  EXPECT_EQ(ticker.Take(start), Ticker::Clock::time_point::max());
  EXPECT_EQ(ticker.Take(start), Ticker::Clock::time_point::max());
}

// The one test against the real clock: the refill task adds tokens, never
// one before the first interval has passed, and idling never banks more
// than size tokens. It waits for what it checks instead of timing it: a
// sleep can end late on a loaded machine, never early.
TEST(RateLimiterTest, RefillTaskRunsOnTheClock) {
  constexpr auto interval = 50ms;
  const auto built = std::chrono::steady_clock::now();
  auto limiter = mustLimiter(interval, 2);
  ASSERT_FALSE(limiter->Get());
  ASSERT_FALSE(limiter->Get());
  ASSERT_TRUE(limiter->Get());

  while (limiter->Available() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_GE(std::chrono::steady_clock::now() - built, interval) << "a token before the first tick";

  // Full again, then several more intervals of idling.
  while (limiter->Available() < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(5 * interval);
  EXPECT_EQ(limiter->Available(), 2);
}

}  // namespace
}  // namespace ratelimit
