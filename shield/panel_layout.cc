/*
 * Computes where the banner's parts go and how bright the glow is at a given moment, from its
 * arguments alone and with no stored state. For the glow, `pulseOpacity` folds elapsed time into a
 * rise and fall between 0 and 1, and `easeInEaseOut` bends that into the curve.
 */
#include "shield/panel_layout.h"

#include <algorithm>
#include <cmath>

namespace tavro::shield {

namespace {

// Left margin 28, gap 14, two 84-point buttons with a gap of 6, right margin 8.
constexpr double kBannerChrome = 224;
constexpr double kLabelLeft = 28;
constexpr double kButtonWidth = 84;
constexpr double kButtonHeight = 32;
constexpr double kButtonBottom = 7;
constexpr double kDisplayMargin = 80;

}  // namespace

BannerLayout bannerLayout(double labelWidth, double labelHeight, const Rect& display,
                          const Rect& visible) {
  const double natural = labelWidth + kBannerChrome;
  const double width =
      display.width - kDisplayMargin < natural ? display.width - kDisplayMargin : natural;
  BannerLayout layout;
  // Centred on the whole display but hung from the visible top: with y up, 775 - 46 - 18 puts the
  // bottom edge at 711.
  layout.panel = {display.midX() - width / 2, visible.maxY() - kBannerHeight - kBannerTopGap,
                  width, kBannerHeight};
  layout.label = {kLabelLeft, (kBannerHeight - labelHeight) / 2, width - kBannerChrome,
                  labelHeight};
  // Offsets count back from the right edge (84 + 6 + 84 + 8 = 182), so narrowing takes width only
  // from the label.
  layout.unlock = {width - 182, kButtonBottom, kButtonWidth, kButtonHeight};
  layout.stop = {width - 92, kButtonBottom, kButtonWidth, kButtonHeight};
  return layout;
}

double easeInEaseOut(double t) {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  // x(s) and y(s) of the Bezier with control points (0.42, 0) and (0.58, 1).
  constexpr double x1 = 0.42, x2 = 0.58, y1 = 0.0, y2 = 1.0;
  auto bezier = [](double s, double p1, double p2) {
    const double u = 1 - s;
    return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
  };
  auto slope = [](double s, double p1, double p2) {
    const double u = 1 - s;
    return 3 * u * u * p1 + 6 * u * s * (p2 - p1) + 3 * s * s * (1 - p2);
  };
  // Newton steps from s = t, bisection when the slope is too flat.
  double s = t;
  // The curve gives x and y in terms of s, so find the s whose x is `t`, then return its y.
  for (int i = 0; i < 8; ++i) {
    const double error = bezier(s, x1, x2) - t;
    if (std::fabs(error) < 1e-7) return bezier(s, y1, y2);
    const double d = slope(s, x1, x2);
    if (std::fabs(d) < 1e-6) break;
    s = std::clamp(s - error / d, 0.0, 1.0);
  }
  // x grows with s, so halving the bracket always closes in on the answer.
  double lo = 0, hi = 1;
  s = t;
  for (int i = 0; i < 40; ++i) {
    const double x = bezier(s, x1, x2);
    if (std::fabs(x - t) < 1e-7) break;
    (x < t ? lo : hi) = s;
    s = (lo + hi) / 2;
  }
  return bezier(s, y1, y2);
}

double pulseOpacity(double seconds) {
  // Written as a negation so that NaN also gives full opacity.
  if (!(seconds > 0)) return kPulseHigh;
  const double phase = std::fmod(seconds, 2 * kPulseHalfPeriod);
  // At 1.5 s this gives 2 - 1.667 = 0.333, the same as at 0.3 s.
  const double linear =
      phase < kPulseHalfPeriod ? phase / kPulseHalfPeriod : 2 - phase / kPulseHalfPeriod;
  return kPulseHigh + (kPulseLow - kPulseHigh) * easeInEaseOut(linear);
}

}  // namespace tavro::shield
