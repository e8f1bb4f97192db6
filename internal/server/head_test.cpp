/*
 * Checks the built-in icon as raw bytes and then as a served answer. Small little-endian readers
 * pull fields out of the stored string at fixed offsets: the file header at 0, the directory entry
 * at 6, the bitmap header at 22, pixels at 62 and the mask at 4158. The byte tests assert the size
 * first, because a short string would make the readers throw instead of failing cleanly.
 */
#include "internal/server/head.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace server {
namespace {

// Goes through unsigned char so that a byte above 0x7f is not sign-extended.
std::uint32_t u8At(const std::string& b, std::size_t at) { return static_cast<unsigned char>(b.at(at)); }
// Low byte first: the bytes 0x20 0x00 read as 32.
std::uint32_t u16At(const std::string& b, std::size_t at) { return u8At(b, at) | u8At(b, at + 1) << 8; }
std::uint32_t u32At(const std::string& b, std::size_t at) { return u16At(b, at) | u16At(b, at + 2) << 16; }

TEST(FaviconTest, IsOneIconFileOf32By32Pixels) {
  const std::string icon = NewFavicon().Body();
  ASSERT_EQ(icon.size(), 4286u);

  // Header: reserved, type icon, one image.
  EXPECT_EQ(icon.substr(0, 6), std::string("\0\0\1\0\1\0", 6));

  // Directory entry.
  EXPECT_EQ(u8At(icon, 6), 32u);   // width
  EXPECT_EQ(u8At(icon, 7), 32u);   // height
  EXPECT_EQ(u8At(icon, 8), 0u);    // palette colours
  EXPECT_EQ(u8At(icon, 9), 0u);    // reserved
  EXPECT_EQ(u16At(icon, 10), 1u);  // planes
  EXPECT_EQ(u16At(icon, 12), 32u);
  // Bitmap header, pixels and mask together: 40 + 4096 + 32 rows of 4 bytes = 4264.
  EXPECT_EQ(u32At(icon, 14), 4264u);
  // The bitmap starts after the 6-byte header and one 16-byte entry.
  EXPECT_EQ(u32At(icon, 18), 22u);

  // Bitmap information header.
  EXPECT_EQ(u32At(icon, 22), 40u);
  EXPECT_EQ(u32At(icon, 26), 32u);  // width
  EXPECT_EQ(u32At(icon, 30), 64u);  // colour and mask rows
  EXPECT_EQ(u16At(icon, 34), 1u);
  EXPECT_EQ(u16At(icon, 36), 32u);
  EXPECT_EQ(u32At(icon, 38), 0u);  // uncompressed
  EXPECT_EQ(u32At(icon, 42), 4096u);
}

TEST(FaviconTest, PixelsUseAlphaAndTheMaskAgrees) {
  const std::string icon = NewFavicon().Body();
  ASSERT_EQ(icon.size(), 4286u);
  constexpr std::size_t pixels = 22 + 40;
  constexpr std::size_t mask = pixels + 4096;
  int transparent = 0, opaque = 0, white = 0, blue = 0;
  for (std::size_t row = 0; row < 32; ++row) {
    for (std::size_t x = 0; x < 32; ++x) {
      const std::size_t p = pixels + (row * 32 + x) * 4;
      const auto b = u8At(icon, p), g = u8At(icon, p + 1), r = u8At(icon, p + 2), a = u8At(icon, p + 3);
      // One mask bit per pixel, highest bit first: column 10 is in byte 1 of its row, under 0x80
      // >> 2 = 0x20.
      const bool masked = u8At(icon, mask + row * 4 + x / 8) & (0x80u >> (x % 8));
      EXPECT_EQ(masked, a == 0) << "row " << row << " column " << x;
      transparent += a == 0;
      // Partly transparent pixels count in neither colour tally.
      if (a != 0xff) continue;
      ++opaque;
      white += r == 0xff && g == 0xff && b == 0xff;
      blue += b > r && b > g;
    }
  }
  EXPECT_GT(transparent, 0);
  EXPECT_GT(opaque, 0);
  EXPECT_GT(white, 0);
  EXPECT_GT(blue, white) << "a blue logo with white detail";
  // The corners are see-through; rows are stored bottom first, so the first
  // stored pixel is the bottom-left one.
  EXPECT_EQ(u8At(icon, pixels + 3), 0u);
  // The alpha byte of pixel 1023, the last one stored: 1023 * 4 + 3 = 4095.
  EXPECT_EQ(u8At(icon, pixels + 4095), 0u);
}

TEST(FaviconTest, ServesTheIconWhateverTheRequest) {
  const auto icon = NewFavicon();
  const http::Handler asRoute = icon.Handler();
  for (const char* method : {"GET", "POST"}) {
    http::Request r;
    r.method = method;
    r.path = "/favicon.ico";
    r.rawQuery = "v=2";
    http::ResponseWriter direct, routed;
    icon.ServeHTTP(direct, r);
    asRoute(routed, r);
    for (const auto* w : {&direct, &routed}) {
      EXPECT_EQ(w->Status(), 200) << method;
      EXPECT_EQ(w->header().Get("Content-Type"), "image/x-icon") << method;
      EXPECT_EQ(w->BodyView(), icon.Body()) << method;
    }
  }
}

}  // namespace
}  // namespace server
