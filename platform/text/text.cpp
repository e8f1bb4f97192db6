/*
 * Decodes and repairs UTF-8, reduces paths lexically and writes bytes to a descriptor. The UTF-8
 * functions share one decoder and step forward by the width it returns, which is at least 1 even
 * for a bad byte, so their loops end. They handle ASCII bytes themselves, without a call to the
 * decoder. Nothing here keeps state between calls.
 */
#include "platform/text/text.h"

#include <errno.h>
#include <unistd.h>

#include <vector>

namespace text {

// i must be below s.size(): the first byte is read before any length check.
Rune DecodeRune(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  constexpr Rune invalid{0xFFFD, 1, false};
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t width;
  // The second byte's range also rules out overlong forms and surrogates.
  unsigned char low = 0x80, high = 0xBF;
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    value = b0 & 0x0F;
    // Three bytes start at U+0800, which is E0 A0 80 (0x20 << 6); E0 80 AF would spell U+002F a
    // second time.
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return invalid;
  }
  if (i + width > s.size()) return invalid;
  for (std::size_t k = 1; k < width; ++k) {
    unsigned char b = byte(i + k);
    if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return invalid;
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {value, width, true};
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.width;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    Rune r = DecodeRune(s, i);
    out.append(r.valid ? s.substr(i, r.width) : std::string_view("\xEF\xBF\xBD"));
    i += r.width;
  }
  return out;
}

std::string_view CutAtRune(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    // The decoder sees all of s, not just the first maxBytes, so a sequence across the limit
    // reports its full width. With "ab" and a three-byte sequence and a limit of 4, 2 + 3 exceeds
    // 4 and the cut stays at 2.
    std::size_t width = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s, i).width;
    if (i + width > maxBytes) break;
    i += width;
    end = i;
  }
  return s.substr(0, end);
}

std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." cannot be cancelled by the next one: "../.." keeps both, while "a/../.." drops
      // a and keeps one.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 ends the loop too, as retrying it might never make progress.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PrintStdout(std::string_view line) { WriteAll(STDOUT_FILENO, line); }

}  // namespace text
