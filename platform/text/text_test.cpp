/*
 * Checks the text helpers mostly through tables of input and expected output, with the UTF-8 cases
 * written as raw bytes so that broken sequences can be spelled out. The write helper is tested on
 * a real pipe with a forked child as the writer and the test process as the reader.
 */
#include "platform/text/text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>

namespace {

TEST(DecodeRune, Table) {
  struct Case {
    std::string in;
    char32_t value;
    std::size_t width;
    bool valid;
  };
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9", U'é', 2, true},
      {"\xE2\x82\xAC", U'€', 3, true},
      {"\xF0\x9F\x98\x80", U'😀', 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xC0\xAF", 0xFFFD, 1, false},          // overlong "/"
      {"\xE0\x80\xAF", 0xFFFD, 1, false},      // overlong, three bytes
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // beyond U+10FFFF
      {"\xE2\x82", 0xFFFD, 1, false},          // truncated
      {"\x80", 0xFFFD, 1, false},              // stray continuation byte
      {"\xFF", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    // Each sequence stands alone in its string and is decoded from index 0, so validity of the
    // whole string must agree with validity of the rune. That holds for the bad rows as well,
    // since one bad byte is enough to fail the string.
    text::Rune r = text::DecodeRune(c.in, 0);
    EXPECT_EQ(r.value, c.value) << c.in;
    EXPECT_EQ(r.width, c.width) << c.in;
    EXPECT_EQ(r.valid, c.valid) << c.in;
    EXPECT_EQ(text::IsValidUtf8(c.in), c.valid) << c.in;
  }
  EXPECT_TRUE(text::IsValidUtf8("plain ascii, é and € together"));
  EXPECT_FALSE(text::IsValidUtf8("good then \xE2\x82"));
}

TEST(ToValidUtf8, EachInvalidByteBecomesOneReplacement) {
  // The row with a NUL gives explicit lengths, because a string built from a plain literal would
  // stop there. Its one bad byte grows to three, so 5 bytes become 7.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"bad\xFF\xFEutf8", "bad\xEF\xBF\xBD\xEF\xBF\xBDutf8"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("nul\0\x80", 5), std::string("nul\0\xEF\xBF\xBD", 7)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::ToValidUtf8(in), out) << in;
}

TEST(CutAtRune, NeverSplitsASequence) {
  // The limit counts bytes, not characters: the euro sign takes three, so "ab" plus that sign fits
  // in 5 bytes but is cut back to "ab" at 4. A first sequence that does not fit leaves an empty
  // result.
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab\xE2\x82\xAC", 4, "ab"},
      {"ab\xE2\x82\xAC", 5, "ab\xE2\x82\xAC"},
      {"ab\xFF\xFE" "cd", 4, "ab\xFF\xFE"},  // invalid bytes stand alone
      {"\xF0\x9F\x98\x80", 3, ""},
  };
  for (const auto& [in, max, out] : cases) EXPECT_EQ(text::CutAtRune(in, max), out) << in << " " << max;
}

TEST(CleanPath, Table) {
  // A leading ".." survives in a relative path but vanishes at the root, hence "../a" stays and
  // "/../a" becomes "/a".
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},           {".", "."},          {"/", "/"},           {"//", "/"},
      {"a/b/", "a/b"},     {"a//b", "a/b"},     {"a/./b", "a/b"},     {"a/../b", "b"},
      {"../a", "../a"},    {"a/../..", ".."},   {"/../a", "/a"},      {"/a/b/../../..", "/"},
      {"/var/log/", "/var/log"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::CleanPath(in), want) << in;
}

TEST(EqualFold, Table) {
  // Each side is its own heap block of exactly its length, so that a read
  // past the end shows under AddressSanitizer.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"Accept-Encoding", "accept-encoding", true}, {"q", "Q", true}, {"gzip", "gzIP", true},
      {"gzip", "gzi", false}, {"a", "b", false}, {"", "", true}, {"[", "{", false},
  };
  // "[" and "{" differ by 0x20, just as "A" and "a" do, but are not letters; folding by that bit
  // alone would wrongly make them equal.
  for (const auto& [a, b, want] : cases) {
    auto left = std::make_unique<char[]>(a.size());
    auto right = std::make_unique<char[]>(b.size());
    std::copy(a.begin(), a.end(), left.get());
    std::copy(b.begin(), b.end(), right.get());
    EXPECT_EQ(text::EqualFold({left.get(), a.size()}, {right.get(), b.size()}), want) << a << " " << b;
  }
}

TEST(WriteAll, WritesEverythingThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More than one pipe buffer would hold, so that writes come back short
  // while a reader drains the other end.
  std::string payload(300000, 'x');
  std::string got;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // The child leaves through _exit right after this call, so it never returns into the test
    // runner it was forked from.
    text::WriteAll(fds[1], payload);
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[65536];
  // Reading ends at 0, which a pipe gives only once every write end is closed. The parent must
  // therefore have closed its own copy before this loop, or it would wait forever after the child
  // exits.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, payload);
}

}  // namespace
