#include "shield/glow_band.h"

#include <algorithm>
#include <cmath>

#include "shield/panel_layout.h"

namespace tavro::shield {

namespace {

// How long the model keeps the stretch between its two gradients: one point.
constexpr int kModelMiddle = 1;

// A run of pixels along one axis; `middle`: in the stretch between the two
// gradients, where every pixel is alike.
struct Segment {
  int start, end;
  bool middle;
  int modelStart;  // where the run starts in the model (its first pixel when middle)
};

// Splits [start, end) of an axis `length` pixels long whose model is `model`
// long, with gradients `corner` pixels deep at either end.
std::vector<Segment> segments(int start, int end, int length, int model, int corner) {
  if (model == length) return {{start, end, false, start}};
  std::vector<Segment> out;
  const auto add = [&](int a, int b, bool middle, int modelStart) {
    if (a < b) out.push_back({a, b, middle, modelStart});
  };
  add(start, std::min(end, corner), false, start);
  add(std::max(start, corner), std::min(end, length - corner), true, corner);
  const int far = std::max(start, length - corner);
  add(far, end, false, far - (length - model));
  return out;
}

}  // namespace

void drawGlow(cairo_t* cr, double width, double height) {
  struct Strip {
    double x, y, w, h;
    double x0, y0, x1, y1;  // from the edge inwards
  };
  const double d = kGlowDepth;
  const Strip strips[] = {
      {0, 0, width, d, 0, 0, 0, d},                          // top
      {0, height - d, width, d, 0, height, 0, height - d},   // bottom
      {0, 0, d, height, 0, 0, d, 0},                         // left
      {width - d, 0, d, height, width, 0, width - d, 0},     // right
  };
  cairo_save(cr);
  for (const Strip& strip : strips) {
    cairo_pattern_t* gradient = cairo_pattern_create_linear(strip.x0, strip.y0, strip.x1, strip.y1);
    cairo_pattern_add_color_stop_rgba(gradient, 0, kRed.r, kRed.g, kRed.b, kGlowEdgeAlpha);
    cairo_pattern_add_color_stop_rgba(gradient, kGlowInnerStop, kRed.r, kRed.g, kRed.b,
                                      kGlowInnerAlpha);
    cairo_pattern_add_color_stop_rgba(gradient, 1, kRed.r, kRed.g, kRed.b, 0);
    cairo_set_source(cr, gradient);
    cairo_rectangle(cr, strip.x, strip.y, strip.w, strip.h);
    cairo_fill(cr);
    cairo_pattern_destroy(gradient);
  }
  // The border line lies inside the display's edge.
  cairo_set_source_rgba(cr, kRed.r, kRed.g, kRed.b, kRed.a);
  cairo_set_line_width(cr, kGlowBorderWidth);
  cairo_rectangle(cr, kGlowBorderWidth / 2, kGlowBorderWidth / 2, width - kGlowBorderWidth,
                  height - kGlowBorderWidth);
  cairo_stroke(cr);
  cairo_restore(cr);
}

std::array<PixelRect, 4> edgeFrames(int width, int height, int depth) {
  const int d = std::min(depth, std::min(width, height) / 2);
  return {{{0, 0, width, d},
           {0, height - d, width, d},
           {0, d, d, height - 2 * d},
           {width - d, d, d, height - 2 * d}}};
}

BandPlan planBand(int width, int height, int depth, int scale) {
  const int gradient = static_cast<int>(kGlowDepth);
  const int modelWidth = std::min(width, 2 * gradient + kModelMiddle);
  const int modelHeight = std::min(height, 2 * gradient + kModelMiddle);
  BandPlan plan;
  plan.modelWidth = modelWidth * scale;
  plan.modelHeight = modelHeight * scale;
  const std::array<PixelRect, 4> frames = edgeFrames(width, height, depth);
  const int corner = gradient * scale;
  for (size_t i = 0; i < plan.windows.size(); ++i) {
    BandWindow& window = plan.windows[i];
    const PixelRect& f = frames[i];
    window.frame = {f.x * scale, f.y * scale, f.width * scale, f.height * scale};
    const PixelRect& w = window.frame;
    const std::vector<Segment> xs =
        segments(w.x, w.x + w.width, width * scale, plan.modelWidth, corner);
    const std::vector<Segment> ys =
        segments(w.y, w.y + w.height, height * scale, plan.modelHeight, corner);
    for (const Segment& x : xs) {
      for (const Segment& y : ys) {
        window.pieces.push_back({{x.start - w.x, y.start - w.y, x.end - x.start, y.end - y.start},
                                 x.middle || y.middle,
                                 x.modelStart,
                                 y.modelStart});
      }
    }
    // A window runs along one edge, no deeper than the gradients: only its
    // length has a middle stretch.
    if (xs.size() > 1 && ys.size() == 1) {
      window.tile = {corner, ys.front().modelStart, 1, w.height};
    } else if (ys.size() > 1 && xs.size() == 1) {
      window.tile = {xs.front().modelStart, corner, w.width, 1};
    }
  }
  return plan;
}

uint8_t glowLevel(double opacity) {
  return static_cast<uint8_t>(std::lround(std::clamp(opacity, 0.0, 1.0) * 255));
}

}  // namespace tavro::shield
