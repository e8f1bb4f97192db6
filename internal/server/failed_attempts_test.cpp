#include "internal/server/failed_attempts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server {
namespace {

using namespace std::chrono_literals;

http::IpAddress v4(std::uint8_t last) { return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, last}; }

using Standing = FailedAttempts::Standing;
constexpr auto clean = Standing::clean, suspect = Standing::suspect, refused = Standing::refused;

// Each step at a time in milliseconds, for one address: a check that
// starts, one that ends (failed or passed), or a look at the address.
struct Step {
  enum Kind { begin, fail, pass, peek } kind;
  int atMs;
  std::uint8_t address;
  Standing want = clean;  // for begin and peek: the standing it finds
};
constexpr auto begin = Step::begin, fail = Step::fail, pass = Step::pass, peek = Step::peek;

// A check with the given result from start to end: the steps, with the
// standing it should find as it starts.
std::vector<Step> failed(int atMs, std::uint8_t address, Standing want) {
  return {{begin, atMs, address, want}, {fail, atMs, address}};
}

TEST(FailedAttempts, WindowsPerAddress) {
  constexpr FailedAttempts::Limits limits{3, 1s, 8};
  struct Case {
    std::string name;
    std::vector<std::vector<Step>> steps;
  } cases[] = {
      {"below the limit", {failed(0, 1, clean), failed(1, 1, suspect), {{peek, 2, 1, suspect}}}},
      {"at the limit",
       {failed(0, 1, clean), failed(1, 1, suspect), failed(2, 1, suspect), {{peek, 3, 1, refused}},
        {{begin, 3, 1, refused}}}},
      {"other addresses unaffected",
       {failed(0, 1, clean), failed(1, 1, suspect), failed(2, 1, suspect), {{peek, 3, 2, clean}},
        {{peek, 3, 1, refused}}}},
      {"window ends a second after its first failure",
       {failed(0, 1, clean), failed(500, 1, suspect), failed(900, 1, suspect), {{peek, 999, 1, refused}},
        {{peek, 1000, 1, clean}}}},
      {"failures after the window start a new one",
       {failed(0, 1, clean), failed(1, 1, suspect), failed(2, 1, suspect), failed(1500, 1, clean),
        {{peek, 1501, 1, suspect}}, failed(1502, 1, suspect), failed(1503, 1, suspect), {{peek, 1504, 1, refused}}}},
      {"spread failures never close the window",
       {failed(0, 1, clean), failed(600, 1, suspect), failed(1200, 1, clean), failed(1800, 1, suspect),
        {{peek, 1801, 1, suspect}}}},
      // A burst: checks in progress count before any of them has failed,
      // so only the first is clean and the limit holds the rest back.
      {"checks in progress count",
       {{{begin, 0, 1, clean}, {begin, 0, 1, suspect}, {begin, 0, 1, suspect}, {begin, 0, 1, refused},
         {peek, 0, 2, clean}}}},
      {"a passed check no longer counts",
       {{{begin, 0, 1, clean}, {begin, 0, 1, suspect}, {pass, 1, 1}, {pass, 1, 1}, {peek, 1, 1, clean}}}},
      {"a check in progress outlives the window",
       {failed(0, 1, clean), {{begin, 10, 1, suspect}, {peek, 2000, 1, suspect}, {fail, 2000, 1}},
        {{peek, 2001, 1, suspect}}}},
  };
  for (const Case& c : cases) {
    FailedAttempts failures(limits);
    const auto start = FailedAttempts::Clock::now();
    int i = 0;
    for (const std::vector<Step>& group : c.steps) {
      for (const Step& s : group) {
        const auto at = start + std::chrono::milliseconds(s.atMs);
        switch (s.kind) {
          case begin:
            EXPECT_EQ(failures.BeginCheck(v4(s.address), at), s.want) << c.name << ", step " << i;
            break;
          case fail:
          case pass:
            failures.EndCheck(v4(s.address), at, s.kind == fail);
            break;
          case peek:
            EXPECT_EQ(failures.Peek(v4(s.address), at), s.want) << c.name << ", step " << i;
            break;
        }
        ++i;
      }
    }
  }
}

void failOnce(FailedAttempts& failures, std::uint8_t address, FailedAttempts::Clock::time_point now) {
  failures.BeginCheck(v4(address), now);
  failures.EndCheck(v4(address), now, true);
}

// Many addresses cannot grow the table past its bound; the address that
// failed least recently is the one forgotten, and addresses that only pass
// are never kept.
TEST(FailedAttempts, TableIsBounded) {
  FailedAttempts failures({2, 1min, 4});
  const auto now = FailedAttempts::Clock::now();
  for (std::uint8_t a = 1; a <= 4; ++a) {
    failOnce(failures, a, now);
    failOnce(failures, a, now);
  }
  failOnce(failures, 1, now);  // 1 is now the most recent, 2 the least
  failOnce(failures, 9, now);
  EXPECT_EQ(failures.Peek(v4(1), now), refused);
  EXPECT_EQ(failures.Peek(v4(2), now), clean);
  EXPECT_EQ(failures.Peek(v4(3), now), refused);
  for (std::uint8_t a = 10; a < 255; ++a) failOnce(failures, a, now);
  EXPECT_EQ(failures.Remembered(), 4u);

  FailedAttempts passing({2, 1min, 4});
  for (std::uint8_t a = 1; a < 255; ++a) {
    EXPECT_EQ(passing.BeginCheck(v4(a), now), clean);
    passing.EndCheck(v4(a), now, false);
  }
  EXPECT_EQ(passing.Remembered(), 0u);
}

}  // namespace
}  // namespace server
