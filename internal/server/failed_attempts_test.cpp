#include "internal/server/failed_attempts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server {
namespace {

using namespace std::chrono_literals;

http::IpAddress v4(std::uint8_t last) { return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, last}; }

// Each step at a time in milliseconds: a failure from an address, or a
// question whether that address may have a password checked.
struct Step {
  int atMs;
  std::uint8_t address;
  bool fail;
  bool mayCheck = true;  // expected, when not a failure
};

TEST(FailedAttempts, WindowsPerAddress) {
  constexpr FailedAttempts::Limits limits{3, 1s, 8};
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"below the limit", {{0, 1, true}, {1, 1, true}, {2, 1, false, true}}},
      {"at the limit", {{0, 1, true}, {1, 1, true}, {2, 1, true}, {3, 1, false, false}}},
      {"other addresses unaffected",
       {{0, 1, true}, {1, 1, true}, {2, 1, true}, {3, 2, false, true}, {3, 1, false, false}}},
      {"window ends a second after its first failure",
       {{0, 1, true}, {500, 1, true}, {900, 1, true}, {999, 1, false, false}, {1000, 1, false, true}}},
      {"failures after the window start a new one",
       {{0, 1, true}, {1, 1, true}, {2, 1, true}, {1500, 1, true}, {1501, 1, false, true}, {1502, 1, true},
        {1503, 1, true}, {1504, 1, false, false}}},
      {"spread failures never close the window",
       {{0, 1, true}, {600, 1, true}, {1200, 1, true}, {1800, 1, true}, {1801, 1, false, true}}},
  };
  for (const Case& c : cases) {
    FailedAttempts failures(limits);
    const auto start = FailedAttempts::Clock::now();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const auto at = start + std::chrono::milliseconds(s.atMs);
      if (s.fail) {
        failures.Failed(v4(s.address), at);
      } else {
        EXPECT_EQ(failures.MayCheck(v4(s.address), at), s.mayCheck) << c.name << ", step " << i;
      }
    }
  }
}

// Many addresses cannot grow the table past its bound; the address that
// failed least recently is the one forgotten.
TEST(FailedAttempts, TableIsBounded) {
  FailedAttempts failures({2, 1min, 4});
  const auto now = FailedAttempts::Clock::now();
  for (std::uint8_t a = 1; a <= 4; ++a) {
    failures.Failed(v4(a), now);
    failures.Failed(v4(a), now);
  }
  failures.Failed(v4(1), now);  // 1 is now the most recent, 2 the least
  failures.Failed(v4(9), now);
  EXPECT_FALSE(failures.MayCheck(v4(1), now));
  EXPECT_TRUE(failures.MayCheck(v4(2), now));
  EXPECT_FALSE(failures.MayCheck(v4(3), now));
  for (std::uint8_t a = 10; a < 255; ++a) failures.Failed(v4(a), now);
  EXPECT_EQ(failures.Remembered(), 4u);
}

}  // namespace
}  // namespace server
