#pragma once

// The service's icon, drawn as text: a blue shield guarding a white chart of
// three rising bars. One character per pixel, top row first; head.cpp
// turns it into the icon file. Edit the picture here; the palette says
// what each character means.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace server::logo {

struct Colour {
  char key;
  std::uint8_t red, green, blue, alpha;
};

inline constexpr std::array<Colour, 5> palette = {{
    {'.', 0x00, 0x00, 0x00, 0x00},  // transparent
    {'+', 0x1b, 0x3f, 0x9e, 0x80},  // half-covered edge pixel of the rim
    {'B', 0x1b, 0x3f, 0x9e, 0xff},  // the shield's dark blue rim
    {'b', 0x2f, 0x6f, 0xe4, 0xff},  // the shield's face
    {'W', 0xff, 0xff, 0xff, 0xff},  // the chart
}};

inline constexpr int size = 32;

inline constexpr std::array<std::string_view, size> rows = {{
    "................................",
    "................................",
    "....+BBBBBBBBBBBBBBBBBBBBBB+....",
    "...+BbbbbbbbbbbbbbbbbbbbbbbB+...",
    "...+BbbbbbbbbbbbbbbbbbbbbbbB+...",
    "...BbbbbbbbbbbbbbbbbbbbbbbbbB...",
    "...BbbbbbbbbbbbbbbbbWWWWbbbbB...",
    "...BbbbbbbbbbbbbbbbbWWWWbbbbB...",
    "...BbbbbbbbbbbbbbbbbWWWWbbbbB...",
    "...BbbbbbbbbbbWWWWbbWWWWbbbbB...",
    "...BbbbbbbbbbbWWWWbbWWWWbbbbB...",
    "...BbbbbbbbbbbWWWWbbWWWWbbbbB...",
    "...BbbbbWWWWbbWWWWbbWWWWbbbbB...",
    "...BbbbbWWWWbbWWWWbbWWWWbbbbB...",
    "...BbbbbWWWWbbWWWWbbWWWWbbbbB...",
    "...BbbbbWWWWbbWWWWbbWWWWbbbbB...",
    "...BbbbbWWWWbbWWWWbbWWWWbbbbB...",
    "...+BbbbWWWWbbWWWWbbWWWWbbbB+...",
    "...+BbbbbbbbbbbbbbbbbbbbbbbB+...",
    "...+BbbWWWWWWWWWWWWWWWWWWbbB+...",
    "....BbbbbbbbbbbbbbbbbbbbbbbB....",
    "....+BbbbbbbbbbbbbbbbbbbbbB+....",
    ".....+BbbbbbbbbbbbbbbbbbbB+.....",
    "......+BbbbbbbbbbbbbbbbbB+......",
    ".......+BbbbbbbbbbbbbbbB+.......",
    "........+BbbbbbbbbbbbbB+........",
    "..........BBbbbbbbbbBB..........",
    "...........+BbbbbbbB+...........",
    ".............BBbbBB.............",
    "..............+BB+..............",
    "................................",
    "................................",
}};

constexpr bool wellFormed() {
  for (auto row : rows) {
    if (row.size() != static_cast<std::size_t>(size)) return false;
    for (char c : row) {
      bool known = false;
      for (const auto& colour : palette) known = known || colour.key == c;
      if (!known) return false;
    }
  }
  return true;
}
static_assert(wellFormed(), "every row needs 32 characters from the palette");

}  // namespace server::logo
