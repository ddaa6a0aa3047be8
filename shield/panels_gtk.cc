#include "shield/panels_gtk.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "shield/glow_band.h"

namespace tavro::shield {

namespace {

// The overlay's other colours.
constexpr Colour kBannerFill{0.55, 0.06, 0.08, 0.94};
constexpr Colour kStopTitle{0.55, 0.06, 0.08, 1.0};
constexpr Colour kShieldTint{1.0, 0.2, 0.2, 0.05};
constexpr Colour kWhite{1.0, 1.0, 1.0, 1.0};
constexpr Colour kUnlockFill{1.0, 1.0, 1.0, 0.16};
constexpr Colour kButtonBorder{1.0, 1.0, 1.0, 0.55};
constexpr Colour kStopFill{1.0, 1.0, 1.0, 0.92};

// Without a compositing manager only this much of each glow strip is shown:
// the part where the glow is strongest, up to its 0.30 stop.
constexpr double kOpaqueGlowDepth = 13;

void setSource(cairo_t* cr, const Colour& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::fmin(r, std::fmin(w, h) / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

PangoFontDescription* systemFont(double size) {
  gchar* name = nullptr;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings != nullptr) g_object_get(settings, "gtk-font-name", &name, nullptr);
  PangoFontDescription* font = pango_font_description_from_string(name ? name : "Sans");
  g_free(name);
  pango_font_description_set_weight(font, PANGO_WEIGHT_SEMIBOLD);
  pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
  return font;
}

// One text layout context for measuring and drawing, independent of the
// surface drawn on, so the banner is laid out with the widths it shows.
PangoContext* textContext() {
  static PangoContext* context = [] {
    PangoContext* c = pango_font_map_create_context(pango_cairo_font_map_get_default());
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(c, options);
    cairo_font_options_destroy(options);
    return c;
  }();
  return context;
}

PangoLayout* textLayout(const std::string& text, double size) {
  PangoLayout* layout = pango_layout_new(textContext());
  PangoFontDescription* font = systemFont(size);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  return layout;
}

::Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// Names the window for tools and tests: WM_CLASS and WM_WINDOW_ROLE.
void nameWindow(Window xid, const char* role) {
  ::Display* d = xdisplay();
  char name[] = "tavro-shield";
  char klass[] = "Tavro-shield";
  XClassHint hint{name, klass};
  XSetClassHint(d, xid, &hint);
  XChangeProperty(d, xid, XInternAtom(d, "WM_WINDOW_ROLE", False), XA_STRING, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(role),
                  static_cast<int>(strlen(role)));
}

// A borderless pop-up window that never takes focus, named `role`, translucent
// wherever a compositing manager blends, now or later; without one it draws
// opaque pixels only where it shows. Not realized yet.
GtkWidget* newPopupWindow(const char* role) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  GtkWindow* gtkWindow = GTK_WINDOW(window);
  gtk_window_set_accept_focus(gtkWindow, FALSE);
  gtk_window_set_focus_on_map(gtkWindow, FALSE);
  gtk_window_set_decorated(gtkWindow, FALSE);
  gtk_window_set_skip_taskbar_hint(gtkWindow, TRUE);
  gtk_window_set_skip_pager_hint(gtkWindow, TRUE);
  gtk_window_set_type_hint(gtkWindow, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_set_role(gtkWindow, role);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
  if (rgba != nullptr) gtk_widget_set_visual(window, rgba);
  gtk_widget_set_app_paintable(window, TRUE);
  return window;
}

// The pill's outline as a region of rows, for servers that cannot blend.
cairo_region_t* pillRegion(double width, double height, double radius) {
  const int w = static_cast<int>(std::lround(width));
  const int h = static_cast<int>(std::lround(height));
  cairo_region_t* region = cairo_region_create();
  for (int y = 0; y < h; ++y) {
    const double centre = y + 0.5;
    double inset = 0;
    const double fromEdge = std::fmin(centre, h - centre);
    if (fromEdge < radius) {
      const double dy = radius - fromEdge;
      inset = radius - std::sqrt(std::fmax(0, radius * radius - dy * dy));
    }
    const int left = static_cast<int>(std::lround(inset));
    const cairo_rectangle_int_t row{left, y, w - 2 * left, 1};
    if (row.width > 0) cairo_region_union_rectangle(region, &row);
  }
  return region;
}

// The glow's band without a compositing manager: four override-redirect
// windows of the screen's own visual along a display's edges, the part of the
// band where the glow is strongest, on black. The server draws them from the
// glow's small model recoloured for the pulse's level (glow_band.h): copies of
// the corners and fills tiled with the middle slice, no blending, nothing the
// display's size sent per frame. They let every click through.
class OpaqueBand {
 public:
  // Along the display at `display` (points, toolkit screen coordinates); not
  // on screen yet.
  explicit OpaqueBand(const GdkRectangle& display) {
    ::Display* d = xdisplay();
    GdkVisual* visual = gdk_screen_get_system_visual(gdk_screen_get_default());
    const int depth = gdk_visual_get_depth(visual);
    const int scale = gdk_window_get_scale_factor(gdk_get_default_root_window());
    plan_ = planBand(display.width, display.height, static_cast<int>(kOpaqueGlowDepth), scale);
    cairo_region_t* none = cairo_region_create();  // every click goes through
    for (size_t i = 0; i < windows_.size(); ++i) {
      const PixelRect& frame = plan_.windows[i].frame;
      GdkWindowAttr attributes{};
      attributes.wclass = GDK_INPUT_OUTPUT;
      attributes.window_type = GDK_WINDOW_TEMP;
      attributes.x = display.x + frame.x / scale;
      attributes.y = display.y + frame.y / scale;
      attributes.width = std::max(1, frame.width / scale);
      attributes.height = std::max(1, frame.height / scale);
      attributes.override_redirect = TRUE;
      attributes.visual = visual;
      attributes.event_mask = GDK_EXPOSURE_MASK;
      windows_[i] = gdk_window_new(gdk_get_default_root_window(), &attributes,
                                   GDK_WA_X | GDK_WA_Y | GDK_WA_NOREDIR | GDK_WA_VISUAL);
      const Window xid = gdk_x11_window_get_xid(windows_[i]);
      nameWindow(xid, kRole);
      XSetWindowBackgroundPixmap(d, xid, None);  // never cleared: always drawn whole
      gdk_window_input_shape_combine_region(windows_[i], none, 0, 0);
      gdk_window_add_filter(windows_[i], &OpaqueBand::onEvent, this);
      const PixelRect& slice = plan_.windows[i].tile;
      if (slice.width > 0) {
        slices_[i] = XCreatePixmap(d, xid, static_cast<unsigned>(slice.width),
                                   static_cast<unsigned>(slice.height),
                                   static_cast<unsigned>(depth));
        const auto [width, height] = tileSize(slice);
        tiles_[i] = XCreatePixmap(d, xid, width, height, static_cast<unsigned>(depth));
      }
    }
    cairo_region_destroy(none);
    const Window drawable = gdk_x11_window_get_xid(windows_[0]);
    copyGc_ = XCreateGC(d, drawable, 0, nullptr);
    XGCValues values{};
    values.fill_style = FillTiled;
    tileGc_ = XCreateGC(d, drawable, GCFillStyle, &values);

    // The model at full strength, premultiplied, and the same pixels in the
    // screen's format at the current level.
    const int w = plan_.modelWidth, h = plan_.modelHeight;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_surface_set_device_scale(surface, scale, scale);
    cairo_t* cr = cairo_create(surface);
    drawGlow(cr, static_cast<double>(w) / scale, static_cast<double>(h) / scale);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    model_.reserve(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
      model_.insert(model_.end(), row, row + w);
    }
    cairo_surface_destroy(surface);
    // XDestroyImage frees the pixels with free().
    auto* pixels = static_cast<char*>(calloc(static_cast<size_t>(w) * h, 4));
    image_ = XCreateImage(d, GDK_VISUAL_XVISUAL(visual), static_cast<unsigned>(depth), ZPixmap, 0,
                          pixels, static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
    if (image_ == nullptr) free(pixels);
    gdk_visual_get_red_pixel_details(visual, nullptr, &red_.shift, &red_.precision);
    gdk_visual_get_green_pixel_details(visual, nullptr, &green_.shift, &green_.precision);
    gdk_visual_get_blue_pixel_details(visual, nullptr, &blue_.shift, &blue_.precision);
  }

  ~OpaqueBand() {
    ::Display* d = xdisplay();
    for (size_t i = 0; i < windows_.size(); ++i) {
      gdk_window_remove_filter(windows_[i], &OpaqueBand::onEvent, this);
      gdk_window_destroy(windows_[i]);
      if (tiles_[i] != 0) XFreePixmap(d, tiles_[i]);
      if (slices_[i] != 0) XFreePixmap(d, slices_[i]);
    }
    XFreeGC(d, copyGc_);
    XFreeGC(d, tileGc_);
    if (image_ != nullptr) XDestroyImage(image_);
  }

  OpaqueBand(const OpaqueBand&) = delete;
  OpaqueBand& operator=(const OpaqueBand&) = delete;

  const std::array<GdkWindow*, 4>& windows() const { return windows_; }

  // Puts the band on screen at `level`; the caller stacks it.
  void show(uint8_t level) {
    level_ = level;
    for (size_t i = 0; i < windows_.size(); ++i) {
      if (!empty(i)) gdk_window_show(windows_[i]);
    }
    shown_ = true;
    redraw();
  }

  void hide() {
    for (GdkWindow* window : windows_) gdk_window_hide(window);
    shown_ = false;
  }

  // The glow at `level` (0 to 255); drawn when it changes.
  void setLevel(uint8_t level) {
    if (level == level_) return;
    level_ = level;
    if (shown_) redraw();
  }

  static constexpr const char* kRole = "glow-band";

 private:
  // One colour channel of the screen's pixels, and its pixel bits for each
  // full-strength channel value at the current level.
  struct Channel {
    int shift = 0, precision = 8;
    std::array<unsigned long, 256> pixel{};
    void setLevel(uint8_t level) {
      for (unsigned value = 0; value < pixel.size(); ++value) {
        const unsigned c = glowChannel(static_cast<uint8_t>(value), level);
        pixel[value] = static_cast<unsigned long>(precision <= 8 ? c >> (8 - precision)
                                                                 : c << (precision - 8))
                       << shift;
      }
    }
  };

  // The slice repeated kTileLength times: the server fills a long stretch
  // from a long tile in far fewer steps than from a one-pixel one.
  static constexpr unsigned kTileLength = 256;
  static std::pair<unsigned, unsigned> tileSize(const PixelRect& slice) {
    return {slice.width == 1 ? kTileLength : static_cast<unsigned>(slice.width),
            slice.height == 1 ? kTileLength : static_cast<unsigned>(slice.height)};
  }

  bool empty(size_t i) const {
    const PixelRect& frame = plan_.windows[i].frame;
    return frame.width <= 0 || frame.height <= 0;
  }

  // The model's pixels in `area` at the current level, in the screen's format.
  void recolour(const PixelRect& area) {
    const int hostOrder = G_BYTE_ORDER == G_LITTLE_ENDIAN ? LSBFirst : MSBFirst;
    const bool direct = image_->bits_per_pixel == 32 && image_->byte_order == hostOrder;
    for (int y = area.y; y < area.y + area.height; ++y) {
      const uint32_t* full = &model_[static_cast<size_t>(y) * plan_.modelWidth];
      auto* row = reinterpret_cast<uint32_t*>(image_->data + y * image_->bytes_per_line);
      for (int x = area.x; x < area.x + area.width; ++x) {
        const unsigned long pixel = red_.pixel[(full[x] >> 16) & 0xff] |
                                    green_.pixel[(full[x] >> 8) & 0xff] |
                                    blue_.pixel[full[x] & 0xff];
        if (direct) {
          row[x] = static_cast<uint32_t>(pixel);
        } else {
          XPutPixel(image_, x, y, pixel);
        }
      }
    }
  }

  // Recolours what the windows show and draws them.
  void redraw() {
    if (image_ == nullptr) return;
    ::Display* d = xdisplay();
    for (Channel* channel : {&red_, &green_, &blue_}) channel->setLevel(level_);
    for (size_t i = 0; i < windows_.size(); ++i) {
      const BandWindow& window = plan_.windows[i];
      for (const BandPiece& piece : window.pieces) {
        if (!piece.tiled) {
          recolour({piece.modelX, piece.modelY, piece.area.width, piece.area.height});
        }
      }
      if (tiles_[i] != 0) {
        const PixelRect& slice = window.tile;
        recolour(slice);
        XPutImage(d, slices_[i], copyGc_, image_, slice.x, slice.y, 0, 0,
                  static_cast<unsigned>(slice.width), static_cast<unsigned>(slice.height));
        const auto [width, height] = tileSize(slice);
        XSetTile(d, tileGc_, slices_[i]);
        XFillRectangle(d, tiles_[i], tileGc_, 0, 0, width, height);
      }
    }
    for (size_t i = 0; i < windows_.size(); ++i) draw(i);
    XFlush(d);
  }

  // Draws window `i` whole from the recoloured model.
  void draw(size_t i) {
    if (image_ == nullptr || empty(i)) return;
    ::Display* d = xdisplay();
    const Window xid = gdk_x11_window_get_xid(windows_[i]);
    for (const BandPiece& piece : plan_.windows[i].pieces) {
      const PixelRect& a = piece.area;
      if (piece.tiled) {
        XSetTile(d, tileGc_, tiles_[i]);
        XFillRectangle(d, xid, tileGc_, a.x, a.y, static_cast<unsigned>(a.width),
                       static_cast<unsigned>(a.height));
      } else {
        XPutImage(d, xid, copyGc_, image_, piece.modelX, piece.modelY, a.x, a.y,
                  static_cast<unsigned>(a.width), static_cast<unsigned>(a.height));
      }
    }
  }

  // A window uncovered: drawn again at once, from what is already recoloured.
  static GdkFilterReturn onEvent(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    const auto* event = static_cast<const XEvent*>(xevent);
    if (event->type != Expose) return GDK_FILTER_CONTINUE;
    auto* self = static_cast<OpaqueBand*>(data);
    for (size_t i = 0; i < self->windows_.size(); ++i) {
      if (event->xexpose.count == 0 &&
          gdk_x11_window_get_xid(self->windows_[i]) == event->xexpose.window) {
        self->draw(i);
        XFlush(xdisplay());
      }
    }
    return GDK_FILTER_REMOVE;
  }

  BandPlan plan_;
  std::array<GdkWindow*, 4> windows_{};
  std::array<Pixmap, 4> slices_{};  // the model's slice each window repeats
  std::array<Pixmap, 4> tiles_{};   // the same, kTileLength long
  GC copyGc_ = nullptr;
  GC tileGc_ = nullptr;
  std::vector<uint32_t> model_;  // full strength, premultiplied ARGB
  XImage* image_ = nullptr;      // the model at level_, in the screen's format
  Channel red_, green_, blue_;
  uint8_t level_ = 255;
  bool shown_ = false;
};

// The pulsing red glow along a display's four edges.
//
// Under a compositing manager the band is four strip windows along the edges,
// each showing its part of the glow at full strength, and the pulse only sets
// their opacity (_NET_WM_WINDOW_OPACITY) for the manager to fade them: the
// overlay sends no pixels per frame, and what the manager repaints is the
// band. Without one the band is an OpaqueBand, redrawn by the server at each
// new level. The panel's own window shows nothing in either form.
class EdgeView : public PanelView {
 public:
  EdgeView(PassivePanel& panel, double width, double height, bool composited)
      : panel_(panel), width_(width), height_(height), band_(panel.area()),
        started_(g_get_monotonic_time()) {
    const GdkRectangle display = panel.area();
    const std::array<PixelRect, 4> strips =
        edgeFrames(static_cast<int>(std::lround(width_)), static_cast<int>(std::lround(height_)),
                   static_cast<int>(std::ceil(kGlowDepth)));
    for (size_t i = 0; i < stripWindows_.size(); ++i) {
      const cairo_rectangle_int_t area{strips[i].x, strips[i].y, strips[i].width,
                                       strips[i].height};
      stripWindows_[i] = {this, area, makeStripWindow(display, area)};
      g_signal_connect(stripWindows_[i].window, "draw", G_CALLBACK(&EdgeView::onStripDraw),
                       &stripWindows_[i]);
    }
    cairo_region_t* none = cairo_region_create();
    panel_.shape(none, none);
    cairo_region_destroy(none);
    setForm(composited);
    timer_ = g_timeout_add(kPulseIntervalMs, &EdgeView::onPulse, this);
  }
  ~EdgeView() override {
    g_source_remove(timer_);
    for (StripWindow& strip : stripWindows_) gtk_widget_destroy(strip.window);
    if (cache_ != nullptr) cairo_surface_destroy(cache_);
  }

  // Shows the form for the screen; the new one goes on screen, at the pulse's
  // level and just above the panel, before the old one leaves.
  void setForm(bool composited) {
    composited_ = composited;
    if (composited) {
      setStripOpacity(opacity_);
      for (StripWindow& strip : stripWindows_) {
        gtk_widget_show(strip.window);
        stackAbovePanel(gtk_widget_get_window(strip.window));
      }
      band_.hide();
    } else {
      band_.show(glowLevel(opacity_));
      for (GdkWindow* window : band_.windows()) {
        if (gdk_window_is_visible(window)) stackAbovePanel(window);
      }
      for (StripWindow& strip : stripWindows_) gtk_widget_hide(strip.window);
    }
  }

  void compositedChanged(PassivePanel&, bool composited) override { setForm(composited); }

  std::vector<GdkWindow*> companions() const override {
    std::vector<GdkWindow*> windows;
    for (const StripWindow& strip : stripWindows_) {
      windows.push_back(gtk_widget_get_window(strip.window));
    }
    for (GdkWindow* window : band_.windows()) windows.push_back(window);
    return windows;
  }

  void orderOut() override {
    for (StripWindow& strip : stripWindows_) gtk_widget_hide(strip.window);
    band_.hide();
  }

  // The panel's own window shows nothing: the strips or the band do.
  void draw(cairo_t* cr, double, double) override {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  }

 private:
  // Strips and border at full opacity, drawn once into a server-side surface
  // the strip windows show their parts of.
  cairo_surface_t* renderGlow(cairo_surface_t* like) const {
    const int w = static_cast<int>(std::lround(width_));
    const int h = static_cast<int>(std::lround(height_));
    cairo_surface_t* surface = cairo_surface_create_similar(like, CAIRO_CONTENT_COLOR_ALPHA, w, h);
    cairo_t* cr = cairo_create(surface);
    drawGlow(cr, width_, height_);
    cairo_destroy(cr);
    return surface;
  }

  static gboolean onPulse(gpointer data) {
    auto* self = static_cast<EdgeView*>(data);
    const double seconds = (g_get_monotonic_time() - self->started_) / 1e6;
    const double opacity = pulseOpacity(seconds);
    // Change only what would show in an 8-bit channel.
    if (std::fabs(opacity - self->opacity_) >= 0.5 / 255) {
      self->opacity_ = opacity;
      if (self->composited_) {
        self->setStripOpacity(opacity);
      } else {
        self->band_.setLevel(glowLevel(opacity));
      }
    }
    return G_SOURCE_CONTINUE;
  }

  static constexpr const char* kStripRole = "glow-strip";

  // One strip window: its part of the display (points, relative to the
  // display) and the view that draws it.
  struct StripWindow {
    EdgeView* view = nullptr;
    cairo_rectangle_int_t area{};
    GtkWidget* window = nullptr;
  };

  static GtkWidget* makeStripWindow(const GdkRectangle& display,
                                    const cairo_rectangle_int_t& area) {
    GtkWidget* window = newPopupWindow(kStripRole);
    const int x = display.x + area.x, y = display.y + area.y;
    const int width = std::max(1, area.width), height = std::max(1, area.height);
    gtk_window_move(GTK_WINDOW(window), x, y);
    gtk_window_resize(GTK_WINDOW(window), width, height);
    gtk_widget_realize(window);
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    gdk_window_move_resize(gdkWindow, x, y, width, height);
    nameWindow(gdk_x11_window_get_xid(gdkWindow), kStripRole);
    cairo_region_t* none = cairo_region_create();  // every click goes through
    gtk_widget_input_shape_combine_region(window, none);
    cairo_region_destroy(none);
    return window;
  }

  // Draws the strip's part of the glow at full strength; its opacity does
  // the pulse.
  static gboolean onStripDraw(GtkWidget*, cairo_t* cr, gpointer data) {
    const auto* strip = static_cast<const StripWindow*>(data);
    EdgeView* self = strip->view;
    if (self->cache_ == nullptr) self->cache_ = self->renderGlow(cairo_get_target(cr));
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, self->cache_, -strip->area.x, -strip->area.y);
    cairo_paint(cr);
    cairo_restore(cr);
    return TRUE;
  }

  void setStripOpacity(double opacity) {
    ::Display* d = xdisplay();
    const Atom atom = XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False);
    const unsigned long value =
        static_cast<unsigned long>(std::lround(std::clamp(opacity, 0.0, 1.0) * 0xffffffffu));
    for (StripWindow& strip : stripWindows_) {
      XChangeProperty(d, gdk_x11_window_get_xid(gtk_widget_get_window(strip.window)), atom,
                      XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&value), 1);
    }
  }

  // Puts `window` directly above the panel's own: below the panels the
  // overlay stacks after the glow (the banner, which lies in the top strip).
  void stackAbovePanel(GdkWindow* window) {
    GdkDisplay* display = gdk_display_get_default();
    XWindowChanges changes{};
    changes.sibling = panel_.xid();
    changes.stack_mode = Above;
    gdk_x11_display_error_trap_push(display);
    XConfigureWindow(xdisplay(), gdk_x11_window_get_xid(window), CWSibling | CWStackMode,
                     &changes);
    gdk_x11_display_error_trap_pop_ignored(display);
  }

  PassivePanel& panel_;
  double width_, height_;
  bool composited_ = false;
  std::array<StripWindow, 4> stripWindows_;
  OpaqueBand band_;
  gint64 started_;
  double opacity_ = kPulseHigh;
  cairo_surface_t* cache_ = nullptr;
  guint timer_ = 0;
};

// The banner's pill: label, Unlock and Stop.
class BannerView : public PanelView {
 public:
  BannerView(const BannerLayout& layout, const std::string& label, Unlocker& unlocker)
      : layout_(layout), unlocker_(unlocker), label_(textLayout(label, kBannerFontSize)),
        unlockTitle_(textLayout("Unlock", kButtonFontSize)),
        stopTitle_(textLayout("Stop", kButtonFontSize)) {
    pango_layout_set_width(label_,
                           static_cast<int>(std::fmax(0, layout.label.width) * PANGO_SCALE));
    pango_layout_set_ellipsize(label_, PANGO_ELLIPSIZE_END);
  }
  // Without blending the corners outside the pill would show black.
  void compositedChanged(PassivePanel& panel, bool composited) override {
    if (composited) {
      panel.shape(nullptr, nullptr);
      return;
    }
    cairo_region_t* pill =
        pillRegion(layout_.panel.width, layout_.panel.height, kBannerCornerRadius);
    panel.shape(pill, nullptr);
    cairo_region_destroy(pill);
  }

  ~BannerView() override {
    g_object_unref(label_);
    g_object_unref(unlockTitle_);
    g_object_unref(stopTitle_);
  }

  void draw(cairo_t* cr, double width, double height) override {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

    roundedRect(cr, 0, 0, width, height, kBannerCornerRadius);
    setSource(cr, kBannerFill);
    cairo_fill(cr);
    const double inset = kBannerBorderWidth / 2;
    roundedRect(cr, inset, inset, width - 2 * inset, height - 2 * inset,
                kBannerCornerRadius - inset);
    setSource(cr, kRed);
    cairo_set_line_width(cr, kBannerBorderWidth);
    cairo_stroke(cr);

    const Rect label = toCocoa(layout_.label, height);
    cairo_move_to(cr, label.x, label.y);
    setSource(cr, kWhite);
    pango_cairo_show_layout(cr, label_);

    drawButton(cr, toCocoa(layout_.unlock, height), kUnlockFill, 1.0, unlockTitle_, kWhite,
               pressed_ == Button::kUnlock);
    drawButton(cr, toCocoa(layout_.stop, height), kStopFill, 0.0, stopTitle_, kStopTitle,
               pressed_ == Button::kStop);
    cairo_restore(cr);
  }

  void buttonPress(double x, double y, unsigned button) override {
    if (button != 1) return;
    pressed_ = hit(x, y);
  }

  // Like a push button: the action fires when the press and the release fall
  // on the same button.
  void buttonRelease(double x, double y, unsigned button) override {
    if (button != 1) return;
    const Button pressed = pressed_;
    pressed_ = Button::kNone;
    if (pressed == Button::kNone || hit(x, y) != pressed) return;
    if (pressed == Button::kUnlock) {
      unlocker_.unlock();
    } else {
      unlocker_.stopRun();
    }
  }

 private:
  enum class Button { kNone, kUnlock, kStop };

  Button hit(double x, double y) const {
    const double height = layout_.panel.height;
    if (toCocoa(layout_.unlock, height).containsPoint(x, y)) return Button::kUnlock;
    if (toCocoa(layout_.stop, height).containsPoint(x, y)) return Button::kStop;
    return Button::kNone;
  }

  static void drawButton(cairo_t* cr, const Rect& r, const Colour& fill, double borderWidth,
                         PangoLayout* title, const Colour& titleColour, bool pressed) {
    roundedRect(cr, r.x, r.y, r.width, r.height, kButtonCornerRadius);
    setSource(cr, fill);
    cairo_fill(cr);
    if (borderWidth > 0) {
      const double inset = borderWidth / 2;
      roundedRect(cr, r.x + inset, r.y + inset, r.width - 2 * inset, r.height - 2 * inset,
                  kButtonCornerRadius - inset);
      setSource(cr, kButtonBorder);
      cairo_set_line_width(cr, borderWidth);
      cairo_stroke(cr);
    }
    PangoRectangle logical;
    pango_layout_get_pixel_extents(title, nullptr, &logical);
    cairo_move_to(cr, r.x + (r.width - logical.width) / 2, r.y + (r.height - logical.height) / 2);
    setSource(cr, titleColour);
    pango_cairo_show_layout(cr, title);
    if (pressed) {
      roundedRect(cr, r.x, r.y, r.width, r.height, kButtonCornerRadius);
      cairo_set_source_rgba(cr, 0, 0, 0, 0.18);
      cairo_fill(cr);
    }
  }

  BannerLayout layout_;
  Unlocker& unlocker_;
  PangoLayout* label_;
  PangoLayout* unlockTitle_;
  PangoLayout* stopTitle_;
  Button pressed_ = Button::kNone;
};

// The faint red over Premiere's main window. Mouse buttons, drags and
// scrolling end at the panel: the handlers below consume them.
class ShieldView : public PanelView {
 public:
  void draw(cairo_t* cr, double, double) override {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    setSource(cr, kShieldTint);
    cairo_paint(cr);
    cairo_restore(cr);
  }
};

gboolean swallow(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

constexpr GdkEventMask kPointerEvents = static_cast<GdkEventMask>(
    GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
    GDK_BUTTON_MOTION_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);

}  // namespace

Screens readScreens() {
  Screens screens;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return screens;
  const int count = gdk_display_get_n_monitors(display);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (primary == nullptr && count > 0) primary = gdk_display_get_monitor(display, 0);
  if (primary == nullptr) return screens;
  std::vector<GdkMonitor*> monitors{primary};
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor != primary) monitors.push_back(monitor);
  }
  GdkRectangle primaryArea;
  gdk_monitor_get_geometry(primary, &primaryArea);
  screens.flipHeight = primaryArea.y + primaryArea.height;
  screens.scale = gdk_monitor_get_scale_factor(primary);
  screens.composited = gdk_screen_is_composited(gdk_display_get_default_screen(display));
  for (GdkMonitor* monitor : monitors) {
    GdkRectangle frame, work;
    gdk_monitor_get_geometry(monitor, &frame);
    gdk_monitor_get_workarea(monitor, &work);
    auto toRect = [](const GdkRectangle& r) {
      return Rect{static_cast<double>(r.x), static_cast<double>(r.y),
                  static_cast<double>(r.width), static_cast<double>(r.height)};
    };
    screens.displays.push_back({toCocoa(toRect(frame), screens.flipHeight),
                                toCocoa(toRect(work), screens.flipHeight)});
  }
  return screens;
}

LabelSize measureBannerLabel(const std::string& text) {
  PangoLayout* layout = textLayout(text, kBannerFontSize);
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  return {static_cast<double>(logical.width), static_cast<double>(logical.height)};
}

PassivePanel::PassivePanel(const Screens& screens, const Rect& rect)
    : screens_(screens), frame_(rect) {}

PassivePanel::~PassivePanel() {
  view_.reset();
  if (window_ != nullptr) gtk_widget_destroy(window_);
  if (inputOnly_ != nullptr) gdk_window_destroy(inputOnly_);
}

std::unique_ptr<PassivePanel> makePanel(const Screens& screens, const Rect& rect, const char* role,
                                        bool withInputOnlyForm) {
  std::unique_ptr<PassivePanel> panel(new PassivePanel(screens, rect));
  if (withInputOnlyForm) {
    GdkWindowAttr attributes{};
    attributes.wclass = GDK_INPUT_ONLY;
    attributes.window_type = GDK_WINDOW_TEMP;
    attributes.width = 1;
    attributes.height = 1;
    attributes.override_redirect = TRUE;
    attributes.event_mask = kPointerEvents;
    panel->inputOnly_ = gdk_window_new(gdk_get_default_root_window(), &attributes, GDK_WA_NOREDIR);
    nameWindow(gdk_x11_window_get_xid(panel->inputOnly_), role);
    panel->useInputOnly_ = !screens.composited;
  }
  GtkWidget* window = newPopupWindow(role);
  panel->window_ = window;
  gtk_widget_add_events(window, kPointerEvents);
  g_signal_connect(window, "draw", G_CALLBACK(&PassivePanel::onDraw), panel.get());
  g_signal_connect(window, "button-press-event", G_CALLBACK(&PassivePanel::onButtonPress),
                   panel.get());
  g_signal_connect(window, "button-release-event", G_CALLBACK(&PassivePanel::onButtonRelease),
                   panel.get());
  g_signal_connect(window, "scroll-event", G_CALLBACK(swallow), nullptr);
  g_signal_connect(window, "motion-notify-event", G_CALLBACK(swallow), nullptr);
  gtk_widget_realize(window);
  nameWindow(gdk_x11_window_get_xid(gtk_widget_get_window(window)), role);
  panel->applyFrame();
  return panel;
}

GdkWindow* PassivePanel::activeWindow() const {
  return useInputOnly_ ? inputOnly_ : gtk_widget_get_window(window_);
}

GdkRectangle PassivePanel::area() const {
  return {static_cast<int>(std::lround(frame_.x)),
          static_cast<int>(std::lround(toCocoa(frame_, screens_.flipHeight).y)),
          std::max(1, static_cast<int>(std::lround(frame_.width))),
          std::max(1, static_cast<int>(std::lround(frame_.height)))};
}

void PassivePanel::applyFrame() {
  const auto [x, y, width, height] = area();
  if (useInputOnly_) {
    gdk_window_move_resize(inputOnly_, x, y, width, height);
    return;
  }
  gtk_window_move(GTK_WINDOW(window_), x, y);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  GdkWindow* gdkWindow = gtk_widget_get_window(window_);
  if (gdkWindow != nullptr) gdk_window_move_resize(gdkWindow, x, y, width, height);
}

void PassivePanel::setFrame(const Rect& frame) {
  frame_ = frame;
  applyFrame();
  invalidate();
}

bool PassivePanel::isVisible() const {
  if (useInputOnly_) return gdk_window_is_visible(inputOnly_);
  return gtk_widget_get_visible(window_);
}

void PassivePanel::orderFrontRegardless() {
  if (useInputOnly_) {
    gdk_window_show(inputOnly_);  // maps and raises
    return;
  }
  if (!gtk_widget_get_visible(window_)) {
    gtk_widget_show(window_);
    applyFrame();
  }
  gdk_window_raise(gtk_widget_get_window(window_));
}

void PassivePanel::orderOut() {
  if (inputOnly_ != nullptr) gdk_window_hide(inputOnly_);
  gtk_widget_hide(window_);
  if (view_ != nullptr) view_->orderOut();
}

uint32_t PassivePanel::xid() const {
  GdkWindow* gdkWindow = activeWindow();
  return gdkWindow != nullptr ? static_cast<uint32_t>(gdk_x11_window_get_xid(gdkWindow)) : 0;
}

std::vector<uint32_t> PassivePanel::xids() const {
  auto id = [](GdkWindow* w) { return static_cast<uint32_t>(gdk_x11_window_get_xid(w)); };
  std::vector<uint32_t> ids{id(gtk_widget_get_window(window_))};
  if (inputOnly_ != nullptr) ids.push_back(id(inputOnly_));
  if (view_ != nullptr) {
    for (GdkWindow* companion : view_->companions()) ids.push_back(id(companion));
  }
  return ids;
}

void PassivePanel::raise() {
  if (!isVisible()) return;
  gdk_window_raise(activeWindow());
  if (view_ == nullptr) return;
  for (GdkWindow* companion : view_->companions()) {
    if (gdk_window_is_visible(companion)) gdk_window_raise(companion);
  }
}

void PassivePanel::restackAbove(uint32_t sibling) {
  if (!isVisible()) return;
  GdkDisplay* display = gdk_display_get_default();
  XWindowChanges changes{};
  changes.sibling = sibling;
  changes.stack_mode = sibling != 0 ? Above : Below;
  // The sibling may be gone by now: that change is simply void.
  gdk_x11_display_error_trap_push(display);
  XConfigureWindow(xdisplay(), xid(), sibling != 0 ? CWSibling | CWStackMode : CWStackMode,
                   &changes);
  gdk_x11_display_error_trap_pop_ignored(display);
}

void PassivePanel::setComposited(bool composited) {
  if (view_ != nullptr) view_->compositedChanged(*this, composited);
  if (inputOnly_ != nullptr && useInputOnly_ == composited) {
    const bool visible = isVisible();
    const uint32_t old = xid();
    useInputOnly_ = !composited;
    applyFrame();
    if (visible) {
      // The new form goes on screen just above the old one before that leaves.
      orderFrontRegardless();
      restackAbove(old);
      if (composited) {
        gdk_window_hide(inputOnly_);
      } else {
        gtk_widget_hide(window_);
      }
    }
  }
  invalidate();
}

void PassivePanel::shape(const cairo_region_t* visible, const cairo_region_t* input) {
  gtk_widget_shape_combine_region(window_, const_cast<cairo_region_t*>(visible));
  gtk_widget_input_shape_combine_region(window_, const_cast<cairo_region_t*>(input));
}

void PassivePanel::invalidate() {
  GdkWindow* gdkWindow = gtk_widget_get_window(window_);
  if (useInputOnly_ || gdkWindow == nullptr || !gtk_widget_get_visible(window_)) return;
  gdk_window_invalidate_rect(gdkWindow, nullptr, FALSE);
}

void PassivePanel::setView(std::unique_ptr<PanelView> view) {
  view_ = std::move(view);
  invalidate();
}

gboolean PassivePanel::onDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* self = static_cast<PassivePanel*>(data);
  if (self->view_ != nullptr) {
    self->view_->draw(cr, gtk_widget_get_allocated_width(widget),
                      gtk_widget_get_allocated_height(widget));
  }
  return TRUE;
}

gboolean PassivePanel::onButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<PassivePanel*>(data);
  if (self->view_ != nullptr && event->type == GDK_BUTTON_PRESS) {
    self->view_->buttonPress(event->x, event->y, event->button);
    self->invalidate();
  }
  return TRUE;
}

gboolean PassivePanel::onButtonRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<PassivePanel*>(data);
  if (self->view_ != nullptr) {
    self->invalidate();
    self->view_->buttonRelease(event->x, event->y, event->button);  // may end the overlay
  }
  return TRUE;
}

std::unique_ptr<PassivePanel> makeGlowPanel(const Screens& screens, const Display& display) {
  std::unique_ptr<PassivePanel> panel = makePanel(screens, display.frame, "glow");
  panel->setView(std::make_unique<EdgeView>(*panel, display.frame.width, display.frame.height,
                                            screens.composited));
  panel->orderFrontRegardless();
  return panel;
}

std::unique_ptr<PassivePanel> makeBanner(const Screens& screens, const Display& display,
                                         const std::string& label, Unlocker& unlocker) {
  const LabelSize fitted = measureBannerLabel(label);
  const BannerLayout layout =
      bannerLayout(fitted.width, fitted.height, display.frame, display.visibleFrame);
  std::unique_ptr<PassivePanel> panel = makePanel(screens, layout.panel, "banner");
  auto view = std::make_unique<BannerView>(layout, label, unlocker);
  view->compositedChanged(*panel, screens.composited);
  panel->setView(std::move(view));
  panel->orderFrontRegardless();
  return panel;
}

std::unique_ptr<PassivePanel> makeShieldPanel(const Screens& screens) {
  // Without blending, a drawn shield would hide the editor behind black: the
  // input-only form stands in while there is no compositing manager.
  std::unique_ptr<PassivePanel> panel =
      makePanel(screens, Rect{}, "shield", /*withInputOnlyForm=*/true);
  panel->setView(std::make_unique<ShieldView>());
  return panel;
}

}  // namespace tavro::shield
