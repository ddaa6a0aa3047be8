/*
 * Checks the window filter, the coordinate flip and the shield's placement without a display. A
 * fake source hands updateShield a list written by the test, and a fake panel remembers the
 * resulting frame and visibility while counting the calls that changed them. Window rectangles go
 * in with y growing downwards, and expected panel frames come out with y growing upwards. The
 * later tests call updateShield repeatedly on the same panel, because what it does depends on the
 * state left by the call before.
 */
#include "shield/window_tracking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::shield {
namespace {

constexpr const char* kPremiere = "Adobe Premiere Pro 2025";

// Returns a copy of the list on each call, so a test can replace it between updates to imitate
// windows opening, moving and closing.
class FakeSource : public WindowListSource {
 public:
  std::vector<WindowEntry> windows;
  std::vector<WindowEntry> windowList() override { return windows; }
};

// Counts the frame writes and order-fronts the logic asks of the panel.
class FakePanel : public MemoryPanel {
 public:
  // The base call must stay: updateShield compares frame() with its target, so a frame that was
  // counted but not stored would be written again on the next update.
  void setFrame(const Rect& frame) override {
    MemoryPanel::setFrame(frame);
    ++frameWrites;
  }
  // Visibility has to be stored as well as counted, since updateShield orders the panel front only
  // while isVisible() is false.
  void orderFrontRegardless() override {
    MemoryPanel::orderFrontRegardless();
    ++ordersFront;
  }

  int frameWrites = 0;
  int ordersFront = 0;
};

WindowEntry window(std::string owner, long layer, Rect bounds) {
  return {std::move(owner), layer, bounds};
}

// Spans x 100 to 900 and y 50 to 650 with its centre at (500, 350). The edge cases below are built
// from these numbers.
const Rect kMain{100, 50, 800, 600};
// With this height kMain's panel frame has y = 900 - 50 - 600 = 250, which is where the repeated
// {100, 250, 800, 600} comes from.
constexpr double kFlip = 900;

// Each row departs from a qualifying window in one respect, so a failure points to one condition.
// The size limits are strict, so 60 or 40 fails, while the layer limits include both 0 and 24.
TEST(PremiereWindows, FiltersByOwnerLayerAndSize) {
  struct Case {
    const char* why;
    WindowEntry entry;
    bool counts;
  };
  const Case cases[] = {
      {"the editor's own name", window(kPremiere, 0, kMain), true},
      {"Premiere anywhere in the name", window("My Premiere Helper", 0, kMain), true},
      {"just the word", window("Premiere", 0, kMain), true},
      {"the name in lower case", window("adobe premiere pro 2025", 0, kMain), false},
      {"another application", window("Finder", 0, kMain), false},
      {"no name", window("", 0, kMain), false},
      {"61 x 41 is large enough", window(kPremiere, 0, {0, 0, 61, 41}), true},
      {"60 wide is too narrow", window(kPremiere, 0, {0, 0, 60, 500}), false},
      {"40 high is too low", window(kPremiere, 0, {0, 0, 500, 40}), false},
      {"missing width counts as 0", window(kPremiere, 0, {0, 0, 0, 500}), false},
      {"layer 24 is still Premiere's", window(kPremiere, 24, kMain), true},
      {"layer 25 is the shield's level", window(kPremiere, 25, kMain), false},
      {"negative layers never count", window(kPremiere, -1, kMain), false},
      {"a pop-up menu", window(kPremiere, 101, kMain), false},
  };
  for (const Case& c : cases) {
    const std::vector<PremiereWindow> found = premiereWindows({c.entry});
    EXPECT_EQ(found.size(), c.counts ? 1u : 0u) << c.why;
  }
}

// Order is part of the contract: updateShield settles equal areas in favour of the earlier entry,
// which is the front-most window.
TEST(PremiereWindows, KeepsListOrderAndLayers) {
  const std::vector<PremiereWindow> found = premiereWindows({
      window(kPremiere, 3, {10, 10, 100, 100}),
      window("Other", 0, kMain),
      window(kPremiere, 0, kMain),
  });
  ASSERT_EQ(found.size(), 2u);
  // The rectangle is expected unflipped, because the filter leaves it in window-server
  // coordinates.
  EXPECT_EQ(found[0], (PremiereWindow{{10, 10, 100, 100}, 3}));
  EXPECT_EQ(found[1], (PremiereWindow{kMain, 0}));
}

TEST(ToCocoa, FlipsAboutThePrimaryDisplay) {
  // The height is subtracted as well as y, because the origin moves from the top edge to the
  // bottom one.
  EXPECT_EQ(toCocoa(kMain, 900), (Rect{100, 250, 800, 600}));
  // A window on a display above the primary one lands at or above its height.
  EXPECT_GE(toCocoa({0, -300, 400, 300}, 900).y, 900);
  // A flip height of 0, the value for no display, still gives a defined result: 0 - 50 - 600 =
  // -650.
  EXPECT_EQ(toCocoa(kMain, 0), (Rect{100, -650, 800, 600}));
  EXPECT_EQ(toCocoa(toCocoa(kMain, 900), 900), kMain);
}

// The frame is in toolkit coordinates, unlike the window list beside it.
struct UpdateCase {
  const char* why;
  std::vector<WindowEntry> windows;
  bool shown;
  Rect frame;  // when shown
};

TEST(UpdateShield, ShowsOverTheMainWindowOrStepsAside) {
  // At 100 x 80 these windows clear the 60 x 40 limit, so the position of their centre decides the
  // outcome rather than the size filter.
  auto centredOn = [](double cx, double cy) {
    return Rect{cx - 50, cy - 40, 100, 80};
  };
  // In the equal-area row both windows measure 120000, so the first stays chosen; widening the
  // second to 301 makes it 120400 and it takes over. A centre at x 900 is outside kMain and one at
  // x 100 is inside, as containsPoint includes only the minimum edges. The twin document window
  // does not hide the shield because updateShield skips rectangles equal to the main one.
  const UpdateCase cases[] = {
      {"no Premiere window", {window("Finder", 0, kMain)}, false, {}},
      {"the main window alone", {window(kPremiere, 0, kMain)}, true, {100, 250, 800, 600}},
      {"a floating palette alone is no candidate", {window(kPremiere, 3, kMain)}, false, {}},
      {"equal areas: the front-most wins",
       {window(kPremiere, 0, {1000, 0, 400, 300}), window(kPremiere, 0, {0, 500, 300, 400})},
       true,
       {1000, 600, 400, 300}},
      {"a strictly larger window later in the list wins",
       {window(kPremiere, 0, {1000, 0, 400, 300}), window(kPremiere, 0, {0, 500, 301, 400})},
       true,
       {0, 0, 301, 400}},
      {"a dialog centred over the main window",
       {window(kPremiere, 8, centredOn(kMain.midX(), kMain.midY())), window(kPremiere, 0, kMain)},
       false,
       {}},
      {"a dialog centred elsewhere",
       {window(kPremiere, 8, centredOn(1200, 100)), window(kPremiere, 0, kMain)},
       true,
       {100, 250, 800, 600}},
      {"a centre on the right edge is outside",
       {window(kPremiere, 3, centredOn(kMain.maxX(), kMain.midY())), window(kPremiere, 0, kMain)},
       true,
       {100, 250, 800, 600}},
      {"a centre on the bottom edge is outside",
       {window(kPremiere, 3, centredOn(kMain.midX(), kMain.maxY())), window(kPremiere, 0, kMain)},
       true,
       {100, 250, 800, 600}},
      {"a centre on the left edge is inside",
       {window(kPremiere, 3, centredOn(kMain.x, kMain.midY())), window(kPremiere, 0, kMain)},
       false,
       {}},
      {"a centre on the top edge is inside",
       {window(kPremiere, 3, centredOn(kMain.midX(), kMain.y)), window(kPremiere, 0, kMain)},
       false,
       {}},
      {"a second document window with the same rectangle",
       {window(kPremiere, 0, kMain), window(kPremiere, 0, kMain)},
       true,
       {100, 250, 800, 600}},
      {"a smaller document window over the centre",
       {window(kPremiere, 0, centredOn(kMain.midX(), kMain.midY())), window(kPremiere, 0, kMain)},
       false,
       {}},
      {"another application's window over the centre does not count",
       {window("Finder", 0, centredOn(kMain.midX(), kMain.midY())), window(kPremiere, 0, kMain)},
       true,
       {100, 250, 800, 600}},
      {"a too-small Premiere window over the centre does not count",
       {window(kPremiere, 3, {450, 320, 60, 60}), window(kPremiere, 0, kMain)},
       true,
       {100, 250, 800, 600}},
  };
  for (const UpdateCase& c : cases) {
    // A new source and panel for each row keep the visibility and frame of one case from affecting
    // the next.
    FakeSource source;
    source.windows = c.windows;
    FakePanel panel;
    updateShield(source, kFlip, panel);
    EXPECT_EQ(panel.isVisible(), c.shown) << c.why;
    // When the shield steps aside, updateShield returns before it computes a frame, so there is
    // none to compare.
    if (c.shown) {
      EXPECT_EQ(panel.frame(), c.frame) << c.why;
    }
  }
}

TEST(UpdateShield, StepsAsideForADialogAndReturnsAfterIt) {
  FakeSource source;
  FakePanel panel;
  const WindowEntry main = window(kPremiere, 0, kMain);
  // Its centre is (500, 300), inside kMain, and its layer 8 passes the filter without making it a
  // candidate for the main window.
  const WindowEntry dialog = window(kPremiere, 8, {350, 200, 300, 200});

  source.windows = {main};
  updateShield(source, kFlip, panel);
  ASSERT_TRUE(panel.isVisible());

  source.windows = {dialog, main};
  updateShield(source, kFlip, panel);
  EXPECT_FALSE(panel.isVisible());

  source.windows = {main};
  updateShield(source, kFlip, panel);
  EXPECT_TRUE(panel.isVisible());
  EXPECT_EQ(panel.frame(), (Rect{100, 250, 800, 600}));
}

// The counters show what the final state cannot: a redundant redraw or order-front would leave the
// same frame and visibility behind.
TEST(UpdateShield, WritesTheFrameOnlyOnChangeAndOrdersFrontOnlyWhenHidden) {
  FakeSource source;
  FakePanel panel;
  source.windows = {window(kPremiere, 0, kMain)};
  // The first call finds an empty frame and a hidden panel, so it writes and orders front once.
  // The other two find nothing to change.
  for (int i = 0; i < 3; ++i) updateShield(source, kFlip, panel);
  EXPECT_EQ(panel.frameWrites, 1);
  EXPECT_EQ(panel.ordersFront, 1);

  // The window moves: the shield follows with one more write.
  source.windows = {window(kPremiere, 0, {120, 50, 800, 600})};
  updateShield(source, kFlip, panel);
  updateShield(source, kFlip, panel);
  EXPECT_EQ(panel.frameWrites, 2);
  EXPECT_EQ(panel.ordersFront, 1);
  EXPECT_EQ(panel.frame(), (Rect{120, 250, 800, 600}));

  // Premiere goes away: hidden; it comes back: shown again.
  source.windows = {};
  updateShield(source, kFlip, panel);
  EXPECT_FALSE(panel.isVisible());
  source.windows = {window(kPremiere, 0, {120, 50, 800, 600})};
  updateShield(source, kFlip, panel);
  EXPECT_TRUE(panel.isVisible());
  // Hiding leaves the stored frame alone, so the window's return at the same place needs another
  // order-front but no third write.
  EXPECT_EQ(panel.frameWrites, 2);
  EXPECT_EQ(panel.ordersFront, 2);
}

}  // namespace
}  // namespace tavro::shield
