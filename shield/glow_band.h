// The edge glow without a compositing manager: an opaque band along the
// display's edges, on black where the glow is translucent, pulsing by being
// redrawn at each opacity level.
//
// A frame must cost the X server little more on a large display than on a
// small one, so nothing is blended per frame and nothing the display's size is
// sent: the glow at a pixel depends only on its distance from the edges near
// it, up to the gradients' depth, so a small model display (two gradients and
// one point across) holds every distinct pixel. Each band window is drawn from
// the model, recoloured for the level: its corners as copies and the long
// stretch between them as a fill tiled with the model's middle slice. Plain
// logic and cairo image drawing, tested without a display.
#pragma once

#include <cairo.h>

#include <array>
#include <cstdint>
#include <vector>

namespace tavro::shield {

// Draws the glow at full strength for a display of `width` x `height` points:
// the four gradient strips and the border line, over what `cr` holds.
void drawGlow(cairo_t* cr, double width, double height);

// A rectangle of device pixels.
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The four strips along the edges of a `width` x `height` area, `depth` deep
// (at most half the shorter side): top and bottom whole, left and right
// between them.
std::array<PixelRect, 4> edgeFrames(int width, int height, int depth);

// One piece of a band window (`area` relative to the window): a copy of the
// model's pixels from (modelX, modelY), or, `tiled`, a fill with the window's
// tile.
struct BandPiece {
  PixelRect area;
  bool tiled = false;
  int modelX = 0, modelY = 0;
};

// One window of the band and how it is drawn.
struct BandWindow {
  PixelRect frame;  // relative to the display
  std::vector<BandPiece> pieces;
  // The tile (when a piece is tiled): the model's slice the window's stretch
  // repeats, placed at the window's origin. A 1-pixel column for the top and
  // bottom windows, a 1-pixel row for the sides.
  PixelRect tile;
};

// The band `depth` points deep along a display of `width` x `height` points at
// `scale` device pixels per point, and the model it is drawn from.
struct BandPlan {
  int modelWidth = 0, modelHeight = 0;  // device pixels
  std::array<BandWindow, 4> windows;    // top, bottom, left, right
};
BandPlan planBand(int width, int height, int depth, int scale);

// The glow at `level` (0 to 255) on black, for one premultiplied channel at
// full strength: what compositing it with that alpha over black gives.
inline uint8_t glowChannel(uint8_t full, uint8_t level) {
  const unsigned t = unsigned{full} * level + 0x80;
  return static_cast<uint8_t>(((t >> 8) + t) >> 8);
}

// The pulse's opacity as a level: the alpha an 8-bit composite would use.
uint8_t glowLevel(double opacity);

}  // namespace tavro::shield
