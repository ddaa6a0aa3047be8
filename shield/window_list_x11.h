// The window list from an X server: the root window's children, front to back,
// as window-list entries (owner name, layer, bounds in root coordinates).
//
// Where a window manager frames its clients, the entry describes the frame's
// rectangle (the whole window, title bar included) with the name and layer of
// the client inside it. A manager that lists its clients (_NET_CLIENT_LIST)
// has each listed client traced up to its frame; with one that does not, the
// client is the window below a nameless frame that carries WM_STATE; without
// a manager each top-level window is its own client. With a listing manager,
// windows that are neither listed clients' frames nor override-redirect (the
// manager's own) are left out.
//
// Owner name: the class part of WM_CLASS, or the instance part when the class
// is empty (Latin-1 converted to UTF-8).
//
// Every scan asks the server for the stacking order, the client list, the
// frames of the clients it keeps and their places, types and states. What
// rarely changes is remembered between scans, and only while the server's own
// notifications vouch for it: owner names (WM_CLASS, dropped on the window's
// PropertyNotify for WM_CLASS or its DestroyNotify) and whether a top-level
// window is mapped, override-redirect or input-only (kept current by the
// root's SubstructureNotify events). Events are delivered in order ahead of
// later replies, so a scan sees exactly what a fresh read would; it only costs
// far fewer requests (a request's reply costs the server a write of its own).
// The first scan reads everything. Sent events (XSendEvent) are ignored; the
// notifications wait on the list's own connection until the next scan or
// takeEvents() (which a caller runs when fd() is readable, to follow changes
// as they happen), and a window that drops out of a scan is forgotten and no
// longer watched.
//
// Each scan also finds where the caller's own windows stand (stacking.h): an
// override-redirect window sits at the shield's level or higher by the table
// below; any other window is asked once for its type (on itself or on the
// client inside its frame), and only a notification sits that high. Only the
// windows from the top of the stack down to the first lower one are asked.
//
// Left out: windows that are not viewable (unmapped, minimised, on another
// workspace), input-only windows, desktop windows (_NET_WM_WINDOW_TYPE_DESKTOP,
// the desktop elements) and the caller's own windows.
//
// Layers: X has no window levels, so each window gets the level its macOS
// counterpart would have, from its type, state and override-redirect flag:
//
//   window                                                         layer
//   ------------------------------------------------------------   -----
//   managed, _NET_WM_WINDOW_TYPE_NORMAL or no type                   0
//   managed, _NET_WM_STATE_FULLSCREEN or _NET_WM_STATE_BELOW         (as its type)
//   managed, _DIALOG, _UTILITY, _TOOLBAR, _MENU, _SPLASH,
//     or no type but WM_TRANSIENT_FOR (a dialog by EWMH)             3  floating
//   managed, _NET_WM_STATE_MODAL                                     8  modal panel
//   managed, _DOCK                                                  20  dock
//   managed, _NOTIFICATION                                          25  status
//   override-redirect, _NOTIFICATION                                25  status
//   override-redirect, _DROPDOWN_MENU, _POPUP_MENU, _MENU, _COMBO,
//     or no type (transient pop-ups)                               101  pop-up menu
//   override-redirect, _TOOLTIP                                    200  help
//   override-redirect, _DND                                        500  dragging
//
// So Premiere's document windows count as candidates for the main window, its
// dialogs and palettes make the shield step aside, and its menus, tooltips and
// drag images (which come and go with every gesture) never count.
//
// _NET_WM_STATE_ABOVE ("always on top", one click in most window menus) does
// not change a layer: it is the user's stacking choice, not a kind of window,
// and a document window kept above is still a document window. So the main
// window is shielded whether or not it is kept above, and a dialog kept above
// is still a dialog (3) that makes the shield step aside. The shield itself
// sits at level 25, above every window of layers 0 to 24, kept above or not.
//
// Bounds: device pixels become points with the origin rounded down and the
// far edge rounded up, so the rectangle in points covers every pixel of the
// window at any scale.
//
// Thread safety: an X11WindowList is used from one thread at a time.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "shield/stacking.h"
#include "shield/window_tracking.h"

namespace tavro::shield {

// What decides an X window's layer; see the table above.
struct X11WindowTraits {
  bool overrideRedirect = false;
  bool transient = false;  // WM_TRANSIENT_FOR is set
  enum class Type {
    kNone, kNormal, kDialog, kUtility, kToolbar, kMenu, kSplash, kDock,
    kNotification, kDropdownMenu, kPopupMenu, kCombo, kTooltip, kDnd, kDesktop
  };
  Type type = Type::kNone;  // the first type in _NET_WM_WINDOW_TYPE this code knows
  bool modal = false;       // _NET_WM_STATE_MODAL
};

// Returns the layer for a window with `traits`, per the table above.
long x11WindowLayer(const X11WindowTraits& traits);

// Returns the rectangle in points of a window at (`x`, `y`) of `width` x
// `height` device pixels, `scale` device pixels per point: the smallest one
// on whole points that covers every pixel.
Rect x11PointRect(double x, double y, double width, double height, double scale);

// Returns the owner name held in a WM_CLASS value of `size` bytes ("instance\0class\0"),
// `utf8` when the property's type is UTF8_STRING rather than Latin-1 STRING.
std::string x11OwnerName(const char* value, size_t size, bool utf8);

class X11WindowList : public WindowListSource {
 public:
  // Connects to `displayName` (null for $DISPLAY) on a connection of its own.
  // Returns null when the server cannot be reached.
  static std::unique_ptr<X11WindowList> open(const char* displayName);
  ~X11WindowList() override;
  X11WindowList(const X11WindowList&) = delete;
  X11WindowList& operator=(const X11WindowList&) = delete;

  // The list, front to back; empty when the connection is broken.
  std::vector<WindowEntry> windowList() override;

  // The caller's own top-level windows: left out of the list, and kept at
  // their levels (see stacking.h). `shield` holds every form of the shield,
  // `topPanels` the panels at the screen-saver level.
  void setOwnWindows(std::vector<uint32_t> shield, std::vector<uint32_t> topPanels);

  // Leaves out windows whose owner name does not contain `filter`, sparing
  // the requests that decide their layers. Empty keeps every window.
  void setOwnerFilter(std::string filter) { ownerFilter_ = std::move(filter); }

  // Device pixels per point; bounds are reported in points.
  void setScale(double scale) { scale_ = scale > 0 ? scale : 1; }

  // After windowList(): what must move for the caller's windows to be back at
  // their levels.
  const StackingFix& stackingFix() const { return stackingFix_; }

  // The connection's descriptor: readable when the server has sent
  // notifications (stacking, mapping, geometry, watched properties).
  int fd() const;
  // Reads the notifications that have arrived; true when one of them may
  // change what a scan sees (not, say, a window's new title).
  bool takeEvents();

 private:
  struct Top;  // one top-level window and the client it shows

  // What is remembered of a child of the root.
  struct RootChild {
    bool overrideRedirect = false;
    bool inputOnly = false;
    bool mapped = false;  // for a child of the root: viewable
    // For one that is not override-redirect: whether it (or the client it
    // frames) is a notification, once asked.
    int notification = -1;
    uint64_t seenInScan = 0;
  };
  // A window's owner name, read once while its changes are watched.
  struct Name {
    std::string owner;
    bool named = false;  // the window has WM_CLASS
    uint64_t seenInScan = 0;
  };
  struct NameRequest {
    xcb_window_t window;
    xcb_get_property_cookie_t cookie;
  };

  X11WindowList(xcb_connection_t* connection, xcb_window_t root);
  // Applies the notifications received so far to what is remembered.
  void applyEvents();
  // Applies one; true when it may change what a scan sees.
  bool applyEvent(const xcb_generic_event_t* event);
  // Whether a viewable child of the root sits at a level under the shield's.
  bool belowShieldLevel(xcb_window_t window);
  bool isNotification(xcb_window_t window);
  // Reads the attributes of the root's children not yet known.
  void learnRootChildren(const xcb_window_t* children, int count);
  // Queues a read of `window`'s name unless it is known, watching the window
  // first so that no change after the read goes unnoticed.
  void requestName(xcb_window_t window, std::vector<NameRequest>& requests);
  void collectNames(std::vector<NameRequest>& requests);
  // The name of `window` if read and still valid; null otherwise.
  const Name* nameOf(xcb_window_t window) const;
  // Forgets (and stops watching) what this scan did not come across.
  void forgetUnseen();
  void findFramedClients(std::vector<Top>& tops);

  xcb_connection_t* connection_;
  xcb_window_t root_;
  std::vector<uint32_t> ownShield_;
  std::vector<uint32_t> ownTop_;
  std::string ownerFilter_;
  double scale_ = 1;
  StackingFix stackingFix_;
  uint64_t scan_ = 0;
  std::unordered_map<xcb_window_t, RootChild> rootChildren_;
  std::unordered_map<xcb_window_t, Name> names_;
  struct Atoms;
  std::unique_ptr<Atoms> atoms_;
};

}  // namespace tavro::shield
