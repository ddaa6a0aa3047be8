// The overlay's panels on X11 with GTK 3: the edge glow per display, the banner
// with Unlock and Stop, and the shield over Premiere's main window.
//
// Every panel is an override-redirect (popup) window: the window manager never
// frames, moves or focuses it, and no panel accepts keyboard focus or grabs the
// keyboard, so clicking the banner's buttons or the shield leaves focus where
// it was. Window levels become stacking order, which the overlay restores by
// level (stacking.h) whenever the server reports a change.
//
// With a compositing manager the panels are translucent (RGBA visual), and the
// glow is four strip windows the manager fades (see EdgeView). Without
// one, transparent pixels would show black, so the panels show only what is
// opaque: the glow becomes four opaque windows along the display edges, the
// banner is shaped to its pill, and the shield becomes an input-only window
// that swallows clicks while leaving the editor visible. A compositing manager
// may come and go at any time: the panels keep the RGBA visual throughout and
// switch between the two forms (setComposited).
//
// Everything here runs on the main thread of a GTK program after gtk_init.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shield/panel_layout.h"
#include "shield/window_tracking.h"

namespace tavro::shield {

// One display: frame and visible area in toolkit coordinates.
struct Display {
  Rect frame;
  Rect visibleFrame;
};

// The displays and the geometry shared by every panel. Built once at start-up.
struct Screens {
  std::vector<Display> displays;  // the primary display first
  double flipHeight = 0;          // see toCocoa
  double scale = 1;               // device pixels per point
  bool composited = false;        // a compositing manager is running
};

// Reads the displays of the default GDK display.
Screens readScreens();

// The fitted size of the banner label for `text`, in points, as the banner
// draws it.
struct LabelSize {
  double width = 0;
  double height = 0;
};
LabelSize measureBannerLabel(const std::string& text);

class PassivePanel;

// What a panel shows and how it answers the pointer.
class PanelView {
 public:
  virtual ~PanelView() = default;
  // Draws into `cr`, a context covering the panel of `width` x `height` points
  // with the origin at its top-left.
  virtual void draw(cairo_t* cr, double width, double height) = 0;
  virtual void buttonPress(double /*x*/, double /*y*/, unsigned /*button*/) {}
  virtual void buttonRelease(double /*x*/, double /*y*/, unsigned /*button*/) {}
  // A compositing manager started (true) or ended (false): reshape `panel`
  // as the new form needs; it is redrawn whole afterwards.
  virtual void compositedChanged(PassivePanel& /*panel*/, bool /*composited*/) {}
  // Windows the view shows beside the panel's own (the glow's strips under a
  // compositing manager), stacked with the panel; the view hides them when
  // the panel is ordered out.
  virtual std::vector<GdkWindow*> companions() const { return {}; }
  virtual void orderOut() {}
};

// The targets of the banner's buttons.
class Unlocker {
 public:
  virtual ~Unlocker() = default;
  virtual void unlock() = 0;
  virtual void stopRun() = 0;
};

// A borderless panel that never takes focus. The shield logic drives it
// through ShieldPanel (frames in toolkit coordinates).
class PassivePanel : public ShieldPanel {
 public:
  ~PassivePanel() override;
  PassivePanel(const PassivePanel&) = delete;
  PassivePanel& operator=(const PassivePanel&) = delete;

  Rect frame() const override { return frame_; }
  // The frame in the toolkit's screen coordinates (origin top-left), points.
  GdkRectangle area() const;
  void setFrame(const Rect& frame) override;
  bool isVisible() const override;
  void orderFrontRegardless() override;
  void orderOut() override;

  // The X window of the form in use, and of every form and companion, for the
  // window list.
  uint32_t xid() const;
  std::vector<uint32_t> xids() const;
  // Raises the panel to the top of the stack when it is on screen.
  void raise();
  // Puts the panel directly above `sibling`, or at the bottom for 0, when it
  // is on screen.
  void restackAbove(uint32_t sibling);
  // Switches to the form for a screen with or without a compositing manager.
  // A panel with an input-only form shows the new form before it hides the
  // old one, so the pointer is caught throughout.
  void setComposited(bool composited);
  // Sets the region that shows (null: all of it) and the region that takes
  // clicks (null: all of it), in points relative to the panel.
  void shape(const cairo_region_t* visible, const cairo_region_t* input);
  // Redraws the whole panel on the next frame.
  void invalidate();
  // Sets the view; the panel owns it.
  void setView(std::unique_ptr<PanelView> view);

 private:
  friend std::unique_ptr<PassivePanel> makePanel(const Screens&, const Rect&, const char*, bool);
  PassivePanel(const Screens& screens, const Rect& rect);
  void applyFrame();
  GdkWindow* activeWindow() const;
  static gboolean onDraw(GtkWidget*, cairo_t*, gpointer self);
  static gboolean onButtonPress(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean onButtonRelease(GtkWidget*, GdkEventButton*, gpointer self);

  const Screens& screens_;
  Rect frame_;
  GtkWidget* window_ = nullptr;     // the drawn form
  GdkWindow* inputOnly_ = nullptr;  // the input-only form, for the shield
  bool useInputOnly_ = false;
  std::unique_ptr<PanelView> view_;
};

// Makes a panel at `rect` (toolkit coordinates). A panel `withInputOnlyForm`
// draws nothing and only catches the pointer while there is no compositing
// manager. `role` names the window (WM_WINDOW_ROLE). The panel is not on
// screen yet.
std::unique_ptr<PassivePanel> makePanel(const Screens& screens, const Rect& rect, const char* role,
                                        bool withInputOnlyForm = false);

// Makes the edge-glow panel of `display`, pulsing, and puts it on screen.
std::unique_ptr<PassivePanel> makeGlowPanel(const Screens& screens, const Display& display);

// Makes the banner on `display` with `label`, its buttons sending to
// `unlocker`, and puts it on screen.
std::unique_ptr<PassivePanel> makeBanner(const Screens& screens, const Display& display,
                                         const std::string& label, Unlocker& unlocker);

// Makes the shield panel with the zero frame; not on screen. It swallows
// mouse buttons, drags and scrolling.
std::unique_ptr<PassivePanel> makeShieldPanel(const Screens& screens);

}  // namespace tavro::shield
