#include "internal/server/head.h"

#include <cstddef>
#include <cstdint>

#include "internal/server/favicon/logo.h"

namespace server {
namespace {

void putU16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void putU32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xff);
}

const logo::Colour& colourOf(char key) {
  for (const auto& colour : logo::palette) {
    if (colour.key == key) return colour;
  }
  return logo::palette[0];  // unreachable: logo.h checks its rows at compile time
}

// An icon file with one image: the ICO header and directory entry, then the
// image as a bitmap without its file header, whose height counts the colour
// rows and the mask rows together.
std::string encodeIcon() {
  constexpr std::uint32_t side = logo::size;
  constexpr std::uint32_t infoHeaderSize = 40;
  constexpr std::uint32_t pixelBytes = side * side * 4;
  constexpr std::uint32_t maskRowBytes = (side + 31) / 32 * 4;  // rows padded to 32 bits
  constexpr std::uint32_t maskBytes = maskRowBytes * side;
  constexpr std::uint32_t imageBytes = infoHeaderSize + pixelBytes + maskBytes;
  constexpr std::uint32_t imageOffset = 6 + 16;

  std::string out;
  out.reserve(imageOffset + imageBytes);

  putU16(out, 0);  // reserved
  putU16(out, 1);  // type: icon
  putU16(out, 1);  // one image

  out += static_cast<char>(side);  // width
  out += static_cast<char>(side);  // height
  out += '\0';                     // no palette
  out += '\0';                     // reserved
  putU16(out, 1);                  // colour planes
  putU16(out, 32);                 // bits per pixel
  putU32(out, imageBytes);
  putU32(out, imageOffset);

  putU32(out, infoHeaderSize);
  putU32(out, side);      // width
  putU32(out, side * 2);  // height: colour rows, then mask rows
  putU16(out, 1);         // planes
  putU16(out, 32);        // bits per pixel
  putU32(out, 0);         // no compression
  putU32(out, pixelBytes);
  putU32(out, 0);  // horizontal resolution
  putU32(out, 0);  // vertical resolution
  putU32(out, 0);  // colours used
  putU32(out, 0);  // important colours

  // Bitmaps store the bottom row first.
  for (std::size_t y = side; y-- > 0;) {
    for (char key : logo::rows[y]) {
      const auto& c = colourOf(key);
      out += static_cast<char>(c.blue);
      out += static_cast<char>(c.green);
      out += static_cast<char>(c.red);
      out += static_cast<char>(c.alpha);
    }
  }

  // The mask marks fully transparent pixels, for readers that ignore alpha.
  for (std::size_t y = side; y-- > 0;) {
    std::string row(maskRowBytes, '\0');
    for (std::size_t x = 0; x < side; ++x) {
      if (colourOf(logo::rows[y][x]).alpha == 0) row[x / 8] |= static_cast<char>(0x80 >> (x % 8));
    }
    out += row;
  }
  return out;
}

}  // namespace

favicon NewFavicon() {
  favicon icon;
  icon.body = encodeIcon();
  return icon;
}

void favicon::ServeHTTP(http::ResponseWriter& w, const http::Request&) const {
  w.header().Set("Content-Type", "image/x-icon");
  w.Write(body);
}

http::Handler favicon::Handler() const {
  return [icon = *this](http::ResponseWriter& w, const http::Request& r) { icon.ServeHTTP(w, r); };
}

}  // namespace server
