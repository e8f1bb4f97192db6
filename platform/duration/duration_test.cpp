/*
 * Tables for Parse and Format, covering the syntax, both ends of the 64-bit nanosecond range and
 * the short printed forms. Each direction is compared with fixed values rather than by a round
 * trip, so an error shared by both cannot cancel out.
 */
#include "platform/duration/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace std::chrono_literals;
using duration::Duration;

TEST(DurationParse, Accepts) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"1s", 1s},
      {"500ms", 500ms},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"-2s", -2s},
      {"+3ns", 3ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},
      {"3\xCE\xBCs", 3us},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"1.000000001s", 1000000001ns},
      {"9223372036854775807ns", Duration(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<std::int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto [got, err] = duration::Parse(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(DurationParse, RejectsWithQuotedText) {
  // Spaces are not trimmed: one in front is no number, one behind becomes part of the unit.
  // 2562048h is the first whole hour count out of range, since 2^63 ns is about 2562047.79 hours.
  for (const char* text : {"", "10", "1d", "s", ".s", "1.5", "--1s", "1s ", " 1s", "9223372036854775808ns",
                           "2562048h", "99999999999999999999999s"}) {
    auto [got, err] = duration::Parse(text);
    ASSERT_TRUE(err) << text;
    // The whole input must appear in quotes, even when the message also names a bad unit.
    EXPECT_NE(err.message().find(std::string("\"") + text + "\""), std::string::npos) << err.message();
  }
}

TEST(DurationFormat, ShortForms) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},      {1s, "1s"},        {90s, "1m30s"},          {500ms, "500ms"},
      {1500ns, "1.5\xC2\xB5s"}, {7ns, "7ns"},  {1h, "1h0m0s"},  {-2500ms, "-2.5s"},
      {168h, "168h0m0s"}, {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration::Format(c.d), c.want);
}

}  // namespace
