/*
 * Checks the size parser against tables of accepted and rejected texts, then the step that turns a
 * parsed size into the file rotator's signed limit. Accepted rows pair a text with an exact byte
 * count, rejected rows with a message or null. The last check chains both functions.
 */
#include "pkg/logger/bytesize.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "pkg/logger/filerotator.h"

namespace {

TEST(ParseByteSize, Accepts) {
  // Two rows give 0 for different reasons: half a byte is cut off, while the long fraction is too
  // small for a double and takes the parser's out-of-range path.
  struct Case {
    const char* text;
    std::uint64_t want;
  } cases[] = {
      {"10MB", 10'000'000},
      {"10mb", 10'000'000},
      {"10 MB", 10'000'000},
      {"10MB \t", 10'000'000},
      {"10MiB", 10'485'760},
      {"10 \u212AB", 10'000},  // KELVIN SIGN lower-cases to k
      {"10", 10},
      {"10b", 10},
      {"1.5k", 1'500},
      {".5KB", 500},
      {"0.5", 0},
      {"1.", 1},
      {"1,000KB", 1'000'000},
      {"1,5MB", 15'000'000},
      {"2kib", 2'048},
      {"1Ki", 1'024},
      {"1g", 1'000'000'000},
      {"1GiB", 1ull << 30},
      {"1TB", 1'000'000'000'000},
      {"1ti", 1ull << 40},
      {"1pb", 1'000'000'000'000'000},
      {"1PiB", 1ull << 50},
      {"1e", 1'000'000'000'000'000'000},
      {"1EiB", 1ull << 60},
      {"18EB", 18'000'000'000'000'000'000ull},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       0},
  };
  for (const auto& c : cases) {
    auto [got, err] = logger::ParseByteSize(c.text);
    // A failed parse also returns 0, so the rows that want 0 need this check to tell success from
    // failure.
    EXPECT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(ParseByteSize, Rejects) {
  struct Case {
    std::string text;
    const char* want;  // exact text, or null for a number-reader error
  } cases[] = {
      {"19EB", "too large: 19EB"},
      {"16EiB", "too large: 16EiB"},
      {"10XB", "unhandled size name: xb"},
      {"10 X B ", "unhandled size name: x b"},
      {"10 \u00C9B", "unhandled size name: \u00E9b"},
      {"10 \u041C\u0411", "unhandled size name: \u043C\u0431"},
      {"10 \xFF" "B", "unhandled size name: \uFFFDb"},
      {"", nullptr},
      {" 10MB", nullptr},
      {"-1MB", nullptr},
      {"+1MB", nullptr},
      {"MB", nullptr},
      {".", nullptr},
      {"1.2.3", nullptr},
      {std::string(400, '9'), nullptr},
  };
  for (const auto& c : cases) {
    auto [got, err] = logger::ParseByteSize(c.text);
    ASSERT_TRUE(err) << c.text;
    if (c.want != nullptr) {
      // Unit errors show the lower-cased word, while "too large" quotes the text as given.
      EXPECT_EQ(err.message(), c.want);
    } else {
      // Both number errors contain this phrase, so a row passes whether its text is malformed or,
      // like the 400 nines, out of range.
      EXPECT_NE(err.message().find("size number"), std::string::npos) << err.message();
    }
  }
}

TEST(SizeLimit, HugeSizesMeanNoLimit) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(logger::SizeLimit(0), 0);
  EXPECT_EQ(logger::SizeLimit(10'000'000), 10'000'000);
  EXPECT_EQ(logger::SizeLimit(std::uint64_t{max}), max);
  // 2^63 is one more than max, the first value that has to be clamped.
  EXPECT_EQ(logger::SizeLimit(std::uint64_t{1} << 63), max);
  EXPECT_EQ(logger::SizeLimit(std::numeric_limits<std::uint64_t>::max()), max);
  // 18EB is 1.8e19: it fits 64 unsigned bits but lies above max, about 9.22e18.
  EXPECT_EQ(logger::SizeLimit(logger::ParseByteSize("18EB").value), max);
}

}  // namespace
