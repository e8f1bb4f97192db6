/*
 * Checks lower-casing from two sides: chosen texts go through ToLower, malformed bytes included,
 * and SimpleLower is compared with the C library over the whole code range.
 */
#include "pkg/logger/unicode.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <wctype.h>

#include <string>

namespace {

using logger::detail::SimpleLower;
using logger::detail::ToLower;

// The invalid-byte literals are split because a hex escape swallows each hex digit after it, so B
// directly after \xFF would join the escape. The surrogate and overlong case has five bytes and
// expects five replacement characters.
TEST(ToLower, WholeTextAsUnicode) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"ASCII", "Error 10 MB", "error 10 mb"},
      {"Latin-1, multiplication sign and sharp s kept", "\u00C0\u00D6\u00D7\u00D8\u00DE\u00DF",
       "\u00E0\u00F6\u00D7\u00F8\u00FE\u00DF"},
      {"Latin Extended-A pairs", "\u0100\u0101\u0139\u0141\u0178", "\u0101\u0101\u013A\u0142\u00FF"},
      {"Latin Extended-B: title case and capital dz", "\u01C4\u01C5\u01C6", "\u01C6\u01C6\u01C6"},
      {"dotted capital I", "\u0130", "i"},
      {"Greek, final sigma no special case", "\u0391\u03A9\u03A3\u03C2\u0386", "\u03B1\u03C9\u03C3\u03C2\u03AC"},
      {"Cyrillic", "\u0400\u042F\u0460\u04C0", "\u0450\u044F\u0461\u04CF"},
      {"Armenian and Georgian", "\u0531\u10A0", "\u0561\u2D00"},
      {"Kelvin and ohm signs", "\u212A\u2126", "k\u03C9"},
      {"fullwidth", "\uFF21", "\uFF41"},
      {"four-byte Deseret", "\U00010400", "\U00010428"},
      {"no case", "\u4E2D\u00B5", "\u4E2D\u00B5"},
      {"each invalid byte becomes U+FFFD", "A\xFF" "B\xC3", "a\uFFFD" "b\uFFFD"},
      {"surrogate and overlong forms", "\xED\xA0\x80\xC0\xAF", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.name;
}

// glibc's C.UTF-8 tables come from the same Unicode data: an oracle over
// every code point, used in this test only, as the service must not depend
// on a locale.
TEST(SimpleLower, AgreesWithTheCUtf8LocaleEverywhere) {
  // The locale is a separate object handed to towlower_l, so the process's own locale stays as it
  // is.
  locale_t c = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (c == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  int differences = 0;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    auto want = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), c));
    // The counter moves only on a mismatch, and only the first ten are listed. With 25 mismatches,
    // ten are printed and the final check still reports 25.
    if (SimpleLower(r) != want && ++differences <= 10) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(r) << ": " << static_cast<unsigned>(SimpleLower(r))
                    << " want " << static_cast<unsigned>(want);
    }
  }
  freelocale(c);
  EXPECT_EQ(differences, 0);
}

}  // namespace
