// Geometry, colours and timing of the overlay's panels, as plain values so they are
// tested without a display. Lengths are points in toolkit coordinates (origin
// bottom-left, y up); each rectangle inside a panel is relative to the panel.
#pragma once

#include "shield/window_tracking.h"

namespace tavro::shield {

// A colour, straight (not premultiplied) channels from 0 to 1.
struct Colour {
  double r, g, b, a;
};

// The overlay's red: the glow, its border line and the banner's border.
inline constexpr Colour kRed{1.0, 0.23, 0.23, 1.0};

// The banner: a 46-point pill with a label and the Unlock and Stop buttons.
inline constexpr double kBannerHeight = 46;
inline constexpr double kBannerCornerRadius = 23;
inline constexpr double kBannerBorderWidth = 1.5;
inline constexpr double kBannerTopGap = 18;  // below the top of the visible area
inline constexpr double kBannerFontSize = 17;
inline constexpr double kButtonFontSize = 14;
inline constexpr double kButtonCornerRadius = 16;

struct BannerLayout {
  Rect panel;   // toolkit coordinates
  Rect label;   // the remaining rectangles relative to the panel
  Rect unlock;
  Rect stop;
};

// Lays the banner out on a display with frame `display` and visible area
// `visible` (both toolkit coordinates) for a label whose fitted size is
// `labelWidth` x `labelHeight`. A label too wide for the display is narrowed.
BannerLayout bannerLayout(double labelWidth, double labelHeight, const Rect& display,
                          const Rect& visible);

// The edge glow: four gradient strips 70 points deep and a 4-point border line.
inline constexpr double kGlowDepth = 70;
inline constexpr double kGlowBorderWidth = 4;
inline constexpr double kGlowInnerStop = 0.18;  // where the alpha is down to 0.30
inline constexpr double kGlowEdgeAlpha = 0.85;
inline constexpr double kGlowInnerAlpha = 0.30;

// The pulse: opacity 1.0 down to 0.35 and back, each way 0.9 s, eased in and out.
inline constexpr double kPulseHigh = 1.0;
inline constexpr double kPulseLow = 0.35;
inline constexpr double kPulseHalfPeriod = 0.9;
// The pulse's frame interval: smooth enough for a slow fade, cheap to draw.
inline constexpr unsigned kPulseIntervalMs = 66;

// The ease-in-ease-out timing curve (cubic Bezier 0.42, 0, 0.58, 1): the
// eased progress for linear progress `t` in [0, 1].
double easeInEaseOut(double t);

// The glow's opacity `seconds` after the pulse started.
double pulseOpacity(double seconds);

}  // namespace tavro::shield
