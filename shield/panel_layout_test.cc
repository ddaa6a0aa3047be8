#include "shield/panel_layout.h"

#include <gtest/gtest.h>

namespace tavro::shield {
namespace {

TEST(BannerLayout, ShortLabelGetsItsFittedWidthCentred) {
  const Rect display{0, 0, 1280, 800};
  const Rect visible{0, 0, 1280, 775};  // a 25-point menu bar on top
  const BannerLayout layout = bannerLayout(400, 21, display, visible);
  EXPECT_EQ(layout.panel, (Rect{328, 775 - 46 - 18, 624, 46}));
  EXPECT_EQ(layout.label, (Rect{28, 12.5, 400, 21}));
  EXPECT_EQ(layout.unlock, (Rect{624 - 182, 7, 84, 32}));
  EXPECT_EQ(layout.stop, (Rect{624 - 92, 7, 84, 32}));
}

TEST(BannerLayout, NarrowDisplayShrinksTheLabel) {
  const Rect display{0, 0, 600, 400};
  const BannerLayout layout = bannerLayout(400, 21, display, display);
  EXPECT_EQ(layout.panel.width, 520);
  EXPECT_EQ(layout.panel.x, 40);
  EXPECT_EQ(layout.label.width, 296);
  EXPECT_EQ(layout.stop.x + layout.stop.width, 520 - 8);
}

TEST(BannerLayout, CentredOnTheWholeDisplayOfASecondScreen) {
  // A display to the right of the primary one, with a dock on its left.
  const Rect display{1280, 0, 1920, 1080};
  const Rect visible{1380, 0, 1820, 1080};
  const BannerLayout layout = bannerLayout(100, 20, display, visible);
  EXPECT_EQ(layout.panel.x, 1280 + 960 - 162);
  EXPECT_EQ(layout.panel.y, 1080 - 64);
}

TEST(BannerLayout, ExactFitIsNotNarrowed) {
  // Natural width 624 on a 704-point display: exactly display width - 80.
  const BannerLayout layout = bannerLayout(400, 21, {0, 0, 704, 500}, {0, 0, 704, 500});
  EXPECT_EQ(layout.panel.width, 624);
  EXPECT_EQ(layout.label.width, 400);
}

TEST(Pulse, EasesFromFullToLowAndBackEvery1point8Seconds) {
  EXPECT_DOUBLE_EQ(pulseOpacity(0), 1.0);
  EXPECT_NEAR(pulseOpacity(0.9), 0.35, 1e-6);
  EXPECT_NEAR(pulseOpacity(1.8), 1.0, 1e-6);
  EXPECT_NEAR(pulseOpacity(0.45), (1.0 + 0.35) / 2, 1e-6);  // the curve is symmetric
  EXPECT_NEAR(pulseOpacity(2.25), pulseOpacity(0.45), 1e-9);
  EXPECT_NEAR(pulseOpacity(0.3), pulseOpacity(1.5), 1e-9);  // reversing retraces
  double previous = 2;
  for (int i = 0; i <= 90; ++i) {
    const double opacity = pulseOpacity(i * 0.01);
    EXPECT_LE(opacity, previous) << i;
    EXPECT_GE(opacity, 0.35 - 1e-9);
    previous = opacity;
  }
}

TEST(Pulse, EaseInEaseOutMatchesTheTimingCurve) {
  EXPECT_EQ(easeInEaseOut(0), 0);
  EXPECT_EQ(easeInEaseOut(1), 1);
  EXPECT_NEAR(easeInEaseOut(0.5), 0.5, 1e-6);
  // Slow at both ends: the first tenth of the time covers well under a tenth.
  EXPECT_LT(easeInEaseOut(0.1), 0.03);
  EXPECT_GT(easeInEaseOut(0.9), 0.97);
  // Values of the Bezier (0.42, 0, 0.58, 1) at s = 0.25: x = 0.274375, y = 0.15625.
  EXPECT_NEAR(easeInEaseOut(0.274375), 0.15625, 1e-6);
}

}  // namespace
}  // namespace tavro::shield
