// Premiere window tracking: which of Premiere's windows are on screen, which
// one is the main window, whether the shield should step aside, and where the
// shield panel goes.
//
// Two coordinate spaces meet here. Window-server coordinates have their origin
// at the top-left of the primary display with y growing downwards (on X11: root
// window coordinates). Toolkit coordinates are the same space flipped so that y
// grows upwards from the bottom edge of the primary display. The window list
// speaks window-server coordinates; the shield panel speaks toolkit coordinates.
//
// Everything here is plain logic over the small interfaces below, so it runs
// without a display. All functions are for the overlay's main thread only.
#pragma once

#include <string>
#include <vector>

namespace tavro::shield {

// A rectangle of double-precision points: origin and size.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  // Minimum edges belong to the rectangle, maximum edges do not.
  bool containsPoint(double px, double py) const {
    return px >= x && px < maxX() && py >= y && py < maxY();
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// One on-screen window as the window server reports it. A source fills what
// it cannot read with the neutral value (empty name, layer 0, zero sizes), so a
// malformed entry simply fails the filter.
struct WindowEntry {
  std::string ownerName;  // the owning application's name
  long layer = 0;         // 0 for document windows; see window_list_x11.h
  Rect bounds;            // window-server coordinates
};

// The window server's list of on-screen windows, front to back, desktop
// elements left out. An empty list stands for "no list".
class WindowListSource {
 public:
  virtual ~WindowListSource() = default;
  virtual std::vector<WindowEntry> windowList() = 0;
};

// The five operations of the shield panel this logic uses. Frames are in
// toolkit coordinates.
class ShieldPanel {
 public:
  virtual ~ShieldPanel() = default;
  virtual Rect frame() const = 0;
  // Moves and resizes the panel, redrawing it.
  virtual void setFrame(const Rect& frame) = 0;
  virtual bool isVisible() const = 0;
  // Puts the panel on screen at its level without taking focus.
  virtual void orderFrontRegardless() = 0;
  // Takes the panel off screen; it can be shown again.
  virtual void orderOut() = 0;
};

// A panel that only remembers its frame and visibility: the shield's stand-in
// in tests and benchmarks, where nothing is drawn.
class MemoryPanel : public ShieldPanel {
 public:
  Rect frame() const override { return frame_; }
  void setFrame(const Rect& frame) override { frame_ = frame; }
  bool isVisible() const override { return visible_; }
  void orderFrontRegardless() override { visible_ = true; }
  void orderOut() override { visible_ = false; }

 private:
  Rect frame_;
  bool visible_ = false;
};

// One qualifying Premiere window.
struct PremiereWindow {
  Rect rect;  // window-server coordinates
  long layer = 0;
  friend bool operator==(const PremiereWindow&, const PremiereWindow&) = default;
};

// Layers from 0 to this value count as Premiere's own windows; the status
// level just above it is where the shield sits.
inline constexpr long kMaxPremiereLayer = 24;

// Returns the entries of `windows` that belong to Premiere (owner name
// containing "Premiere", case-sensitive), sit at layers 0 to 24 and are larger
// than 60 x 40 points, in the list's order.
std::vector<PremiereWindow> premiereWindows(const std::vector<WindowEntry>& windows);

// Returns `rect` converted from window-server to toolkit coordinates, where
// `flipHeight` is the top edge of the primary display in toolkit coordinates
// (its height; 0 with no display). The flip is its own inverse.
Rect toCocoa(const Rect& rect, double flipHeight);

// Fits `shield` over Premiere's main window in `source`'s current list, or hides
// it when there is no main window or one of Premiere's windows sits over the
// main window's centre. Writes the frame only when it changed and orders the
// panel front only when it is hidden.
void updateShield(WindowListSource& source, double flipHeight, ShieldPanel& shield);

}  // namespace tavro::shield
