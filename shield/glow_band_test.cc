/*
 * Checks the planned band and the level arithmetic against what cairo draws for a whole display.
 * The plan test renders the glow twice, at display size and at model size, then replays the
 * windows' pieces from the small image and compares each pixel with the large one. It also counts
 * how often each pixel is drawn, so gaps and overlaps fail as well as wrong colours. The level
 * test compares glowChannel with cairo's own compositing over black, at several opacities.
 */
#include "shield/glow_band.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace tavro::shield {
namespace {

// The glow at full strength on a `width` x `height` point display, in device
// pixels (premultiplied ARGB).
struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  // Rows are stored without padding. There is no bounds check, so callers must keep x and y inside
  // the image.
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

Image renderGlow(int width, int height, int scale) {
  Image image{width * scale, height * scale, {}};
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
  // With the device scale set, drawGlow keeps working in points while the surface holds `scale`
  // pixels for each.
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  drawGlow(cr, width, height);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < image.height; ++y) {
    // Cairo's stride may exceed the row's pixels, so each row is found by stride and copied
    // without its padding.
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    image.pixels.insert(image.pixels.end(), row, row + image.width);
  }
  cairo_surface_destroy(surface);
  return image;
}

std::string hex(uint32_t v) {
  char text[16];
  // Eight digits with leading zeros keep alpha, red, green and blue in fixed places.
  snprintf(text, sizeof text, "%08x", v);
  return text;
}

struct Display {
  int width, height, scale;
  friend void PrintTo(const Display& d, std::ostream* out) {
    *out << d.width << "x" << d.height << " at scale " << d.scale;
  }
};

class BandPlanTest : public ::testing::TestWithParam<Display> {};

// Every pixel of the band, drawn from the model as the plan says, is the
// pixel the whole display's glow has there; the windows tile the band and the
// pieces their window, each pixel once.
TEST_P(BandPlanTest, DrawsTheWholeDisplaysBandFromTheModel) {
  const auto [width, height, scale] = GetParam();
  constexpr int kDepth = 13;
  const BandPlan plan = planBand(width, height, kDepth, scale);
  const Image display = renderGlow(width, height, scale);
  // planBand multiplied these sizes by `scale`, so the divisions are exact.
  const Image model = renderGlow(plan.modelWidth / scale, plan.modelHeight / scale, scale);
  ASSERT_EQ(model.width, plan.modelWidth);
  ASSERT_EQ(model.height, plan.modelHeight);
  EXPECT_LE(model.width, (2 * 70 + 1) * scale);
  EXPECT_LE(model.height, (2 * 70 + 1) * scale);

  const int w = width * scale, h = height * scale, d = kDepth * scale;
  // Counts draws per display pixel over all four windows; `covered` below does the same within one
  // window.
  std::vector<int> band(static_cast<size_t>(w) * h, 0);
  int mismatches = 0;
  for (const BandWindow& window : plan.windows) {
    std::vector<int> covered(static_cast<size_t>(window.frame.width) * window.frame.height, 0);
    for (const BandPiece& piece : window.pieces) {
      for (int y = piece.area.y; y < piece.area.y + piece.area.height; ++y) {
        for (int x = piece.area.x; x < piece.area.x + piece.area.width; ++x) {
          ++covered[static_cast<size_t>(y) * window.frame.width + x];
          uint32_t drawn;
          if (piece.tiled) {
            // A tiled piece in a window whose tile was left empty would make the modulo below
            // divide by zero.
            ASSERT_GT(window.tile.width, 0);
            // The tile repeats from the window's origin, not the piece's, so x and y are used
            // without subtracting the piece's corner. Along its 1-pixel side the remainder is
            // always 0.
            drawn = model.at(window.tile.x + x % window.tile.width,
                             window.tile.y + y % window.tile.height);
          } else {
            drawn = model.at(piece.modelX + x - piece.area.x, piece.modelY + y - piece.area.y);
          }
          const int dx = window.frame.x + x, dy = window.frame.y + y;
          ++band[static_cast<size_t>(dy) * w + dx];
          const uint32_t expected = display.at(dx, dy);
          // Every mismatch is counted, but only the first five are printed.
          if (drawn != expected && ++mismatches <= 5) {
            ADD_FAILURE() << "pixel " << dx << "," << dy << ": " << hex(drawn) << " for "
                          << hex(expected);
          }
        }
      }
    }
    for (const int count : covered) {
      ASSERT_EQ(count, 1) << "a window pixel drawn " << count << " times";
    }
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // `d` is not clamped as edgeFrames clamps its depth, yet both agree: 20 points wide, the
      // windows are 10 deep, and here x < 13 or x >= 7 holds for every x.
      const bool inBand = x < d || y < d || x >= w - d || y >= h - d;
      ASSERT_EQ(band[static_cast<size_t>(y) * w + x], inBand ? 1 : 0) << "pixel " << x << "," << y;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(Displays, BandPlanTest,
                         ::testing::Values(Display{1280, 800, 1}, Display{301, 257, 1},
                                           Display{142, 141, 1},  // one point past the model
                                           Display{141, 500, 1},  // as wide as the model
                                           Display{100, 90, 1},   // the gradients overlap
                                           Display{20, 600, 1},   // narrower than two bands
                                           Display{640, 400, 2}, Display{143, 150, 2}),
                         [](const auto& param) {
                           // Test names allow no spaces or punctuation, hence forms like
                           // 1280x800at1.
                           return std::to_string(param.param.width) + "x" +
                                  std::to_string(param.param.height) + "at" +
                                  std::to_string(param.param.scale);
                         });

// A level's colour is what compositing the full glow with that alpha over
// black gives.
TEST(GlowChannel, MatchesCompositingOverBlack) {
  const Image full = renderGlow(160, 160, 1);
  for (const double opacity : {1.0, 0.35, 0.6180339, 0.0}) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 160, 160);
    cairo_surface_t* glow = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 160, 160);
    cairo_t* cr = cairo_create(glow);
    drawGlow(cr, 160, 160);
    cairo_destroy(cr);
    cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_source_surface(cr, glow, 0, 0);
    cairo_paint_with_alpha(cr, opacity);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const uint8_t level = glowLevel(opacity);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    int worst = 0;
    for (int y = 0; y < 160; ++y) {
      for (int x = 0; x < 160; ++x) {
        const uint32_t composited =
            reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride)[x];
        // Red, green and blue; the top byte of an RGB24 pixel is unused.
        for (const int shift : {16, 8, 0}) {
          // The cast keeps the low byte after the shift. For example, a channel of 200 at opacity
          // 0.35 has level 89 and gives 70.
          const int mine = glowChannel(static_cast<uint8_t>(full.at(x, y) >> shift), level);
          worst = std::max(worst, std::abs(mine - static_cast<int>((composited >> shift) & 0xff)));
        }
      }
    }
    // One step of difference is allowed for rounding.
    EXPECT_LE(worst, 1) << "opacity " << opacity;
    cairo_surface_destroy(glow);
    cairo_surface_destroy(surface);
  }
}

}  // namespace
}  // namespace tavro::shield
