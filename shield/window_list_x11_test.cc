// The X11 window list's pure parts: the layer table and the owner name.
#include "shield/window_list_x11.h"

#include <gtest/gtest.h>

namespace tavro::shield {
namespace {

using Type = X11WindowTraits::Type;

// The traits are filled by position. The row labels tie the first flag to override-redirect, the
// second to transient and the last to modal, so reordering the struct's fields would silently
// change what the rows test.
TEST(X11WindowLayer, MapsTypesAndStatesToLevels) {
  struct Case {
    const char* why;
    X11WindowTraits traits;
    long layer;
  };
  auto managed = [](Type type) { return X11WindowTraits{false, false, type, false}; };
  auto popup = [](Type type) { return X11WindowTraits{true, false, type, false}; };
  // These levels matter to the filter in premiereWindows, which keeps layers 0 to 24: a dock at 20
  // passes, while a notification at 25 and a pop-up at 101 do not. Some pairs differ in one trait
  // only: kNormal gives 0 when managed but 101 as a pop-up, whereas kNotification gives 25 either
  // way.
  const Case cases[] = {
      {"a plain document window", managed(Type::kNone), 0},
      {"a normal window", managed(Type::kNormal), 0},
      {"a dialog floats", managed(Type::kDialog), 3},
      {"a utility window floats", managed(Type::kUtility), 3},
      {"a toolbar floats", managed(Type::kToolbar), 3},
      {"a torn-off menu floats", managed(Type::kMenu), 3},
      {"a splash screen floats", managed(Type::kSplash), 3},
      {"an untyped transient window is a dialog", {false, true, Type::kNone, false}, 3},
      {"a typed transient window keeps its type", {false, true, Type::kNormal, false}, 0},
      {"a modal dialog", {false, true, Type::kDialog, true}, 8},
      {"a dock", managed(Type::kDock), 20},
      {"a notification", managed(Type::kNotification), 25},
      {"an untyped pop-up", popup(Type::kNone), 101},
      {"a drop-down menu", popup(Type::kDropdownMenu), 101},
      {"a pop-up menu", popup(Type::kPopupMenu), 101},
      {"a combo list", popup(Type::kCombo), 101},
      {"a tooltip", popup(Type::kTooltip), 200},
      {"a drag image", popup(Type::kDnd), 500},
      {"an override-redirect notification", popup(Type::kNotification), 25},
      {"override-redirect wins over a normal type", popup(Type::kNormal), 101},
  };
  for (const Case& c : cases) EXPECT_EQ(x11WindowLayer(c.traits), c.layer) << c.why;
}

// Expects rounding outwards: the near edge goes down and the far edge goes up, and the size
// follows from both. With x 401, width 801 and scale 2, the edges 200.5 and 601 become 200 and
// 601, so the width is 401. Negative origins also round down, so -3 at scale 2 gives -2, not -1.
TEST(X11PointRect, CoversEveryDevicePixel) {
  struct Case {
    const char* why;
    double x, y, width, height, scale;
    Rect points;
  };
  const Case cases[] = {
      {"scale 1 is unchanged", 401, 301, 801, 501, 1, {401, 301, 801, 501}},
      {"odd origin and size at scale 2", 401, 301, 801, 501, 2, {200, 150, 401, 251}},
      {"even origin, odd size", 400, 300, 801, 501, 2, {200, 150, 401, 251}},
      {"odd origin, even far edge", 401, 301, 799, 499, 2, {200, 150, 400, 250}},
      {"all even", 400, 300, 800, 500, 2, {200, 150, 400, 250}},
      {"left of and above the primary display", -3, -5, 10, 10, 2, {-2, -3, 6, 6}},
      {"scale 3", 1, 2, 4, 4, 3, {0, 0, 2, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x11PointRect(c.x, c.y, c.width, c.height, c.scale), c.points) << c.why;
    // Back in device pixels the rectangle holds the window's first and last pixel.
    const Rect& p = c.points;
    EXPECT_LE(p.x * c.scale, c.x) << c.why;
    EXPECT_LE(p.y * c.scale, c.y) << c.why;
    EXPECT_GE(p.maxX() * c.scale, c.x + c.width) << c.why;
    EXPECT_GE(p.maxY() * c.scale, c.y + c.height) << c.why;
  }
}

// The value holds the instance, a null byte, then the class and its null byte. The class is
// preferred, and the instance serves when the class is empty or absent.
TEST(X11OwnerName, ClassThenInstance) {
  struct Case {
    const char* why;
    std::string value;
    bool utf8;
    std::string name;
  };
  // The explicit lengths keep the embedded null bytes; building a string from the bare literal
  // would stop at the first one and lose the class.
  const Case cases[] = {
      {"class", std::string("premiere\0Adobe Premiere Pro 2025\0", 33), false,
       "Adobe Premiere Pro 2025"},
      {"empty class: the instance", std::string("premiere\0\0", 10), false, "premiere"},
      {"no class part at all", std::string("premiere", 8), false, "premiere"},
      {"class without its terminator", std::string("a\0Premiere", 10), false, "Premiere"},
      {"empty value", std::string(), false, ""},
      {"Latin-1 becomes UTF-8", std::string("x\0Premi\xe8re\0", 11), false, "Premi\xc3\xa8re"},
      {"UTF-8 stays", std::string("x\0Premi\xc3\xa8re\0", 12), true, "Premi\xc3\xa8re"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x11OwnerName(c.value.data(), c.value.size(), c.utf8), c.name) << c.why;
  }
}

}  // namespace
}  // namespace tavro::shield
