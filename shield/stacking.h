// Keeping the overlay's panels at their levels among other applications'
// windows, on a window system without levels (X11).
//
// The shield sits at level 25: above every window of a lower level (document
// windows, dialogs, palettes, docks: layers 0 to 24 of any application) and
// below every window of its own level or higher that is stacked above those
// (pop-up menus, tooltips, notifications, drag images), which stay usable. The
// glow and banner sit at the screen-saver level, above everything.
//
// Plain logic over the server's stacking order, so it runs without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tavro::shield {

// One viewable top-level window, in the server's stacking order.
struct StackedWindow {
  uint32_t id = 0;
  enum class Kind { kForeign, kShield, kTopPanel } kind = Kind::kForeign;
};

// What must move so that every panel is back at its level.
struct StackingFix {
  bool moveShield = false;
  uint32_t shieldAbove = 0;  // the sibling to go directly above; 0: the bottom
  bool raiseTopPanels = false;  // raise the top panels, in their own order
  friend bool operator==(const StackingFix&, const StackingFix&) = default;
};

// Decides from `bottomToTop`, where `belowShieldLevel` tells whether a foreign
// window sits at a level under the shield's; it is asked only about windows
// that matter, from the top down.
//
// The shield belongs directly above the topmost foreign window below its level
// (at the bottom when there is none), with nothing foreign between: a window
// of a higher level stacked above that one stays above the shield. The top
// panels belong above everything else, the shield included.
StackingFix fixStacking(const std::vector<StackedWindow>& bottomToTop,
                        const std::function<bool(uint32_t)>& belowShieldLevel);

}  // namespace tavro::shield
