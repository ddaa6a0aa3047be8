/*
 * Lists the windows whose owner passes a filter on an X11 display, front to back with layer and
 * rectangle, and works out how the overlay's own panels must be restacked. What is known of the
 * root's children and of window names is kept between scans in rootChildren_ and names_:
 * notifications correct it through applyEvent, and a per-scan number tells which entries to drop.
 * A scan applies the queued notifications before it relies on either. Own windows must be given to
 * setOwnWindows before a scan, or they count as foreign.
 */
#include "shield/window_list_x11.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace tavro::shield {

namespace {

using Type = X11WindowTraits::Type;

// Longest property values read; anything longer is cut, never trusted to size.
constexpr uint32_t kMaxClassLongs = 256;  // WM_CLASS, 1 KiB
// Counted in units of four bytes, so at most 32 atoms of a list are seen.
constexpr uint32_t kMaxAtomLongs = 32;    // type and state lists
// How deep below a frame the client may sit.
constexpr int kMaxFrameDepth = 3;
// Longest client list read from the window manager.
constexpr uint32_t kMaxClients = 16384;

// Frees an xcb reply (malloc'd) when it goes out of scope.
template <typename T>
struct Reply {
  // Owned by this object; null when there was no reply or after a move, and free() accepts null.
  T* p = nullptr;
  explicit Reply(T* reply) : p(reply) {}
  Reply(Reply&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      // The reply held so far is released before the new one is taken over.
      free(p);
      p = std::exchange(other.p, nullptr);
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Errors come back as values; a window that vanished mid-scan is simply gone.
template <typename T>
T* dropError(T* reply, xcb_generic_error_t* error) {
  free(error);
  return reply;
}

Reply<xcb_get_property_reply_t> propertyReply(xcb_connection_t* c,
                                              xcb_get_property_cookie_t cookie) {
  xcb_generic_error_t* error = nullptr;
  return Reply<xcb_get_property_reply_t>(
      dropError(xcb_get_property_reply(c, cookie, &error), error));
}

// Sets `owner` from a WM_CLASS reply; false when the window has no WM_CLASS.
bool readName(const Reply<xcb_get_property_reply_t>& reply, xcb_atom_t utf8String,
              std::string* owner) {
  // A property that does not exist comes back as a valid reply of type None, so both cases have to
  // be tested.
  if (!reply || reply->type == XCB_ATOM_NONE) return false;
  // A WM_CLASS that is not made of bytes leaves `owner` as it was, yet the window still counts as
  // named.
  if (reply->format == 8) {
    *owner = x11OwnerName(static_cast<const char*>(xcb_get_property_value(reply.p)),
                          xcb_get_property_value_length(reply.p), reply->type == utf8String);
  }
  return true;
}

}  // namespace

struct X11WindowList::Atoms {
  xcb_atom_t wmState = XCB_ATOM_NONE;
  xcb_atom_t windowType = XCB_ATOM_NONE;
  xcb_atom_t state = XCB_ATOM_NONE;
  xcb_atom_t stateModal = XCB_ATOM_NONE;
  xcb_atom_t utf8String = XCB_ATOM_NONE;
  xcb_atom_t clientList = XCB_ATOM_NONE;
  std::vector<std::pair<xcb_atom_t, Type>> types;

  // An atom not in the table gives kNone, which lets windowList go on to the next atom in a
  // window's type list.
  Type typeOf(xcb_atom_t atom) const {
    for (const auto& [known, type] : types) {
      if (known == atom) return type;
    }
    return Type::kNone;
  }
};

// A foreign top-level window in one scan. `window` is the root's child, whose geometry is
// reported; name, type and state are read from `client`. The two are the same for a window without
// a frame.
struct X11WindowList::Top {
  xcb_window_t window = XCB_WINDOW_NONE;
  xcb_window_t client = XCB_WINDOW_NONE;  // none until found
  bool overrideRedirect = false;
  bool named = false;  // the client has WM_CLASS
  std::string owner;
};

// The checks run in order of precedence: override-redirect first, then modal, then the type. A
// modal window that is managed gets 8 whatever its type, and an override-redirect one ignores both
// modal and transient.
long x11WindowLayer(const X11WindowTraits& traits) {
  if (traits.overrideRedirect) {
    switch (traits.type) {
      case Type::kNotification: return 25;
      case Type::kTooltip: return 200;
      case Type::kDnd: return 500;
      default: return 101;
    }
  }
  if (traits.modal) return 8;
  switch (traits.type) {
    case Type::kDock: return 20;
    case Type::kNotification: return 25;
    case Type::kDialog:
    case Type::kUtility:
    case Type::kToolbar:
    case Type::kMenu:
    case Type::kSplash:
      return 3;
    case Type::kNone:
      // Transient counts only when no known type was given: a transient window of type kNormal
      // stays in layer 0.
      if (traits.transient) return 3;
      break;
    default:
      break;
  }
  return 0;
}

// Rounds the edges outward rather than the size, so the result covers every pixel of the window.
// With x 3, width 4 and scale 2 the edges 1.5 and 3.5 become 1 and 4, a width of 3. `scale` must
// be greater than zero.
Rect x11PointRect(double x, double y, double width, double height, double scale) {
  const double left = std::floor(x / scale);
  const double top = std::floor(y / scale);
  return {left, top, std::ceil((x + width) / scale) - left, std::ceil((y + height) / scale) - top};
}

// WM_CLASS holds two strings, instance then class, each ended by a zero byte. The ten bytes of
// "term", zero, "Term", zero give "Term"; with the class missing or empty the instance is used.
// Each search is bounded by `size`, so a missing terminator is no problem.
std::string x11OwnerName(const char* value, size_t size, bool utf8) {
  const char* instanceEnd = static_cast<const char*>(memchr(value, '\0', size));
  std::string_view instance(value, instanceEnd ? instanceEnd - value : size);
  std::string_view klass;
  if (instanceEnd != nullptr) {
    const char* classStart = instanceEnd + 1;
    const size_t rest = size - (classStart - value);
    const char* classEnd = static_cast<const char*>(memchr(classStart, '\0', rest));
    klass = std::string_view(classStart, classEnd ? classEnd - classStart : rest);
  }
  const std::string_view name = klass.empty() ? instance : klass;
  if (utf8) return std::string(name);
  std::string out;
  out.reserve(name.size());
  // Text of any other type is read as Latin-1, where each byte is its own code point. A byte from
  // 0x80 up becomes two bytes of UTF-8: 0xE9 gives 0xC3 0xA9.
  for (const unsigned char ch : name) {
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
      out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
  }
  return out;
}

std::unique_ptr<X11WindowList> X11WindowList::open(const char* displayName) {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(displayName, &screenNumber);
  if (xcb_connection_has_error(c)) {
    // xcb_connect returns an object even on failure, and it has to be released like a working one.
    xcb_disconnect(c);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps to the screen that the display name selects; if the server has fewer screens, `rem`
  // reaches 0 and opening fails.
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(c);
    return nullptr;
  }
  // From here on the list owns the connection, so a later return needs no disconnect of its own.
  std::unique_ptr<X11WindowList> list(new X11WindowList(c, it.data->root));

  static constexpr std::pair<const char*, Type> kTypes[] = {
      {"_NET_WM_WINDOW_TYPE_NORMAL", Type::kNormal},
      {"_NET_WM_WINDOW_TYPE_DIALOG", Type::kDialog},
      {"_NET_WM_WINDOW_TYPE_UTILITY", Type::kUtility},
      {"_NET_WM_WINDOW_TYPE_TOOLBAR", Type::kToolbar},
      {"_NET_WM_WINDOW_TYPE_MENU", Type::kMenu},
      {"_NET_WM_WINDOW_TYPE_SPLASH", Type::kSplash},
      {"_NET_WM_WINDOW_TYPE_DOCK", Type::kDock},
      {"_NET_WM_WINDOW_TYPE_NOTIFICATION", Type::kNotification},
      {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", Type::kDropdownMenu},
      {"_NET_WM_WINDOW_TYPE_POPUP_MENU", Type::kPopupMenu},
      {"_NET_WM_WINDOW_TYPE_COMBO", Type::kCombo},
      {"_NET_WM_WINDOW_TYPE_TOOLTIP", Type::kTooltip},
      {"_NET_WM_WINDOW_TYPE_DND", Type::kDnd},
      {"_NET_WM_WINDOW_TYPE_DESKTOP", Type::kDesktop},
  };
  // The order is tied to the indices 0 to 5 read from `atoms` further down; a new name goes at the
  // end, with an assignment of its own.
  const char* const kNames[] = {"WM_STATE",      "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                                "_NET_WM_STATE_MODAL", "UTF8_STRING",  "_NET_CLIENT_LIST"};
  constexpr size_t kNamed = std::size(kNames);
  xcb_intern_atom_cookie_t cookies[kNamed + std::size(kTypes)];
  for (size_t i = 0; i < kNamed; ++i) {
    // The 0 asks the server to create an atom that does not exist yet, so a property that some
    // client sets later under this name is still recognised.
    cookies[i] = xcb_intern_atom(c, 0, strlen(kNames[i]), kNames[i]);
  }
  for (size_t i = 0; i < std::size(kTypes); ++i) {
    cookies[kNamed + i] = xcb_intern_atom(c, 0, strlen(kTypes[i].first), kTypes[i].first);
  }
  xcb_atom_t atoms[std::size(cookies)];
  // Replies are collected only after all requests are out, so the whole table costs about one
  // round trip instead of one for each name.
  for (size_t i = 0; i < std::size(cookies); ++i) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_intern_atom_reply_t> reply(
        dropError(xcb_intern_atom_reply(c, cookies[i], &error), error));
    atoms[i] = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }
  Atoms& a = *list->atoms_;
  a.wmState = atoms[0];
  a.windowType = atoms[1];
  a.state = atoms[2];
  a.stateModal = atoms[3];
  a.utf8String = atoms[4];
  a.clientList = atoms[5];
  for (size_t i = 0; i < std::size(kTypes); ++i) {
    a.types.emplace_back(atoms[kNamed + i], kTypes[i].second);
  }
  // What is remembered of the root's children follows the root's notifications.
  const uint32_t watchRoot = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, list->root_, XCB_CW_EVENT_MASK, &watchRoot);
  if (xcb_connection_has_error(c)) return nullptr;
  return list;
}

X11WindowList::X11WindowList(xcb_connection_t* connection, xcb_window_t root)
    : connection_(connection), root_(root), atoms_(std::make_unique<Atoms>()) {}

X11WindowList::~X11WindowList() { xcb_disconnect(connection_); }

// Replaces both lists. The ids are compared with the root's children, so they must be those of
// top-level windows.
void X11WindowList::setOwnWindows(std::vector<uint32_t> shield, std::vector<uint32_t> topPanels) {
  ownShield_ = std::move(shield);
  ownTop_ = std::move(topPanels);
}

// Shows only what is still in the socket. Events that xcb read while waiting for a reply sit in
// its own queue and do not make the descriptor readable.
int X11WindowList::fd() const { return xcb_get_file_descriptor(connection_); }

bool X11WindowList::takeEvents() {
  bool changed = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
    // applyEvent stands first so that it runs for each event; with `changed` on the left, the
    // first hit would keep later events from being applied.
    changed = applyEvent(event) || changed;
    free(event);
  }
  return changed;
}

bool X11WindowList::belowShieldLevel(xcb_window_t window) {
  // Every override-redirect kind (pop-up menus, tooltips, notifications, drag
  // images) sits at the shield's level or higher; of managed and plain
  // windows only notifications do.
  const auto found = rootChildren_.find(window);
  // A window nothing is known about counts as lower, so the shield goes above it.
  if (found == rootChildren_.end()) return true;
  RootChild& child = found->second;
  if (child.overrideRedirect) return false;
  // Asking costs round trips, so the answer is kept: negative means not asked yet. applyEvent sets
  // it back when the window is mapped again.
  if (child.notification < 0) child.notification = isNotification(window) ? 1 : 0;
  return child.notification == 0;
}

bool X11WindowList::isNotification(xcb_window_t window) {
  // The type is on the client: the window itself, or one a few levels inside
  // the frame a manager put around it.
  xcb_connection_t* const c = connection_;
  xcb_generic_error_t* error = nullptr;
  std::vector<xcb_window_t> level{window};
  // Goes down one level of the tree per pass, starting with the window itself, and sends a level's
  // requests together so that each pass costs about one round trip.
  for (int depth = 0; depth <= kMaxFrameDepth && !level.empty(); ++depth) {
    std::vector<xcb_get_property_cookie_t> types;
    std::vector<xcb_query_tree_cookie_t> trees;
    for (const xcb_window_t w : level) {
      types.push_back(
          xcb_get_property(c, 0, w, atoms_->windowType, XCB_ATOM_ATOM, 0, kMaxAtomLongs));
      trees.push_back(xcb_query_tree(c, w));
    }
    std::vector<xcb_window_t> next;
    bool typed = false, notification = false;
    for (size_t i = 0; i < level.size(); ++i) {
      const Reply<xcb_get_property_reply_t> type = propertyReply(c, types[i]);
      Reply<xcb_query_tree_reply_t> tree(dropError(xcb_query_tree_reply(c, trees[i], &error), error));
      if (type && type->format == 32 && xcb_get_property_value_length(type.p) >= 4) {
        typed = true;
        const auto* list = static_cast<const xcb_atom_t*>(xcb_get_property_value(type.p));
        // Only the first atom of the list is looked at here.
        notification = notification ||
                       atoms_->typeOf(list[0]) == X11WindowTraits::Type::kNotification;
      }
      if (tree) {
        const xcb_window_t* kids = xcb_query_tree_children(tree.p);
        next.insert(next.end(), kids, kids + xcb_query_tree_children_length(tree.p));
      }
    }
    // The first level on which any window carries a type decides, and deeper ones are not
    // searched.
    if (typed) return notification;
    if (next.size() > 64) return false;  // not a frame
    level = std::move(next);
  }
  return false;
}

std::vector<WindowEntry> X11WindowList::windowList() {
  // Cleared first, so a scan that returns early does not leave the previous scan's moves standing.
  stackingFix_ = {};
  xcb_connection_t* const c = connection_;
  if (xcb_connection_has_error(c)) return {};
  const Atoms& atoms = *atoms_;
  xcb_generic_error_t* error = nullptr;
  // Entries used in this scan are stamped with the new number, and forgetUnseen drops the ones
  // that are not.
  ++scan_;

  // Every request of a round goes out before the first reply is awaited, so a
  // scan costs a few round trips however many windows there are; and only
  // windows whose owner passes the filter cost more than what is remembered.

  // Round 1: the stacking order, and the window manager's list of clients.
  const xcb_query_tree_cookie_t treeCookie = xcb_query_tree(c, root_);
  const xcb_get_property_cookie_t clientsCookie =
      xcb_get_property(c, 0, root_, atoms.clientList, XCB_ATOM_WINDOW, 0, kMaxClients);
  Reply<xcb_query_tree_reply_t> tree(dropError(xcb_query_tree_reply(c, treeCookie, &error), error));
  const Reply<xcb_get_property_reply_t> clientList = propertyReply(c, clientsCookie);
  // Every notification sent before the tree is queued by now.
  applyEvents();
  // Returns before forgetUnseen, so a failed tree request does not empty the caches.
  if (!tree) return {};
  const xcb_window_t* children = xcb_query_tree_children(tree.p);
  const int count = xcb_query_tree_children_length(tree.p);
  std::vector<xcb_window_t> clients;
  if (clientList && clientList->format == 32) {
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(clientList.p));
    clients.assign(ids, ids + xcb_get_property_value_length(clientList.p) / 4);
  }
  // The property's presence decides, not its content: a manager with no clients yet has an empty
  // list and still counts.
  const bool managed = clientList && clientList->type != XCB_ATOM_NONE;

  // Round 2: the top-level windows not seen before, and the names of the
  // manager's clients not read before.
  std::vector<NameRequest> names;
  // These requests go out before learnRootChildren waits for its replies, so both share a round
  // trip.
  if (managed) {
    for (const xcb_window_t client : clients) requestName(client, names);
  }
  learnRootChildren(children, count);
  collectNames(names);

  std::vector<Top> tops;  // bottom to top, like the tree
  std::vector<StackedWindow> stacked;
  for (int i = 0; i < count; ++i) {
    const auto known = rootChildren_.find(children[i]);
    // A child may have gone before its attributes were read, and then has no entry.
    if (known == rootChildren_.end() || !known->second.mapped) continue;
    const auto has = [&](const std::vector<uint32_t>& ids) {
      return std::find(ids.begin(), ids.end(), children[i]) != ids.end();
    };
    // The shield may be input-only; other input-only windows show nothing.
    if (has(ownShield_)) {
      stacked.push_back({children[i], StackedWindow::Kind::kShield});
      continue;
    }
    if (known->second.inputOnly) continue;
    if (has(ownTop_)) {
      stacked.push_back({children[i], StackedWindow::Kind::kTopPanel});
      continue;
    }
    // Recorded whatever its owner, because the filter limits only the returned entries; the shield
    // has to be placed among all visible windows.
    stacked.push_back({children[i], StackedWindow::Kind::kForeign});
    Top top;
    top.window = children[i];
    top.overrideRedirect = known->second.overrideRedirect;
    tops.push_back(std::move(top));
  }

  // Round 3: the names of top-level windows that are their own clients:
  // every one without a manager, the override-redirect ones (which no manager
  // lists) with one; and the frames of the listed clients that pass the
  // filter, found by walking up from each client.
  for (const Top& top : tops) {
    if (!managed || top.overrideRedirect) requestName(top.window, names);
  }
  struct Climb {
    xcb_window_t client;
    std::string owner;
    xcb_window_t at;  // the window whose parent was asked for
    xcb_query_tree_cookie_t cookie;
  };
  std::vector<Climb> climbs;
  if (managed) {
    for (const xcb_window_t client : clients) {
      const Name* name = nameOf(client);
      // An empty filter is found in any name and so passes every client that has been read.
      if (name == nullptr || name->owner.find(ownerFilter_) == std::string::npos) continue;
      climbs.push_back({client, name->owner, client, xcb_query_tree(c, client)});
    }
  }
  collectNames(names);
  for (Top& top : tops) {
    if (managed && !top.overrideRedirect) continue;
    // No frame is involved here, so the window stands for itself. If its name could not be read,
    // `owner` stays empty.
    top.client = top.window;
    if (const Name* name = nameOf(top.window)) {
      top.owner = name->owner;
      top.named = name->named;
    }
  }
  auto topOf = [&](xcb_window_t window) -> Top* {
    for (Top& top : tops) {
      if (top.window == window && !top.overrideRedirect) return &top;
    }
    return nullptr;
  };
  // Each pass moves the open climbs one parent up. For a client C in a frame F, the first reply
  // names F as the parent, and F is the top-level window that gets C's name. A climb that reaches
  // the root without matching a visible managed window is dropped.
  for (int depth = 0; !climbs.empty(); ++depth) {
    std::vector<Climb> higher;
    for (Climb& climb : climbs) {
      Reply<xcb_query_tree_reply_t> up(
          dropError(xcb_query_tree_reply(c, climb.cookie, &error), error));
      if (!up) continue;
      // A child of the root is a top-level window: the client itself, or
      // the frame it was climbing through.
      Top* top = up->parent == root_ ? topOf(climb.at) : topOf(up->parent);
      if (top != nullptr) {
        // The first client to reach a frame keeps it; another one in the same frame does not
        // overwrite it.
        if (top->client == XCB_WINDOW_NONE) {
          top->client = climb.client;
          top->owner = std::move(climb.owner);
          top->named = true;
        }
      } else if (up->parent != root_ && depth < kMaxFrameDepth) {
        higher.push_back(
            {climb.client, std::move(climb.owner), up->parent, xcb_query_tree(c, up->parent)});
      }
    }
    climbs = std::move(higher);
  }
  // No list of clients: a nameless managed window may be a frame.
  if (!managed) findFramedClients(tops);

  // Round 4: place, type and state of the windows that pass the filter.
  struct Kept {
    size_t top;
    xcb_get_geometry_cookie_t geometry;
    xcb_get_property_cookie_t type, state, transient;
  };
  std::vector<Kept> kept;
  // `tops` runs bottom to top, so it is walked backwards. The test happens before the decrement,
  // which lets an unsigned index stop at zero.
  for (size_t n = tops.size(); n-- > 0;) {  // front to back
    const Top& top = tops[n];
    // A managed window still without a client is a frame whose client did not pass the filter or
    // was not found.
    if (top.client == XCB_WINDOW_NONE || top.owner.find(ownerFilter_) == std::string::npos) {
      continue;
    }
    kept.push_back(
        {n, xcb_get_geometry(c, top.window),
         xcb_get_property(c, 0, top.client, atoms.windowType, XCB_ATOM_ATOM, 0, kMaxAtomLongs),
         xcb_get_property(c, 0, top.client, atoms.state, XCB_ATOM_ATOM, 0, kMaxAtomLongs),
         xcb_get_property(c, 0, top.client, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1)});
  }
  std::vector<WindowEntry> entries;
  entries.reserve(kept.size());
  for (const Kept& k : kept) {
    Reply<xcb_get_geometry_reply_t> geometry(
        dropError(xcb_get_geometry_reply(c, k.geometry, &error), error));
    const Reply<xcb_get_property_reply_t> type = propertyReply(c, k.type);
    const Reply<xcb_get_property_reply_t> state = propertyReply(c, k.state);
    const Reply<xcb_get_property_reply_t> transient = propertyReply(c, k.transient);
    // Tested only after all four replies are taken, since xcb would go on holding those nobody
    // collects.
    if (!geometry) continue;  // gone meanwhile
    X11WindowTraits traits;
    traits.overrideRedirect = tops[k.top].overrideRedirect;
    if (type && type->format == 32) {
      const auto* list = static_cast<const xcb_atom_t*>(xcb_get_property_value(type.p));
      const int length = xcb_get_property_value_length(type.p) / 4;
      // A window may list several types in order of preference; the first known one is used. An
      // unknown atom followed by the dialog type gives kDialog.
      for (int j = 0; j < length && traits.type == Type::kNone; ++j) {
        traits.type = atoms.typeOf(list[j]);
      }
    }
    if (traits.type == Type::kDesktop) continue;  // a desktop element
    if (state && state->format == 32) {
      const auto* list = static_cast<const xcb_atom_t*>(xcb_get_property_value(state.p));
      const int length = xcb_get_property_value_length(state.p) / 4;
      for (int j = 0; j < length; ++j) {
        traits.modal = traits.modal || list[j] == atoms.stateModal;
      }
    }
    traits.transient = transient && transient->type != XCB_ATOM_NONE &&
                       xcb_get_property_value_length(transient.p) >= 4;
    // X reports the size without the border, while x and y are the border's outer corner. A width
    // of 100 with a border of 1 therefore covers 102 pixels.
    const double border = 2.0 * geometry->border_width;
    entries.push_back({tops[k.top].owner, x11WindowLayer(traits),
                       x11PointRect(geometry->x, geometry->y, geometry->width + border,
                                    geometry->height + border, scale_)});
  }
  stackingFix_ = fixStacking(stacked, [&](uint32_t window) { return belowShieldLevel(window); });
  // Comes last, when the names needed in each round have been stamped; any earlier, names still in
  // use would be dropped and read again.
  forgetUnseen();
  return entries;
}

// Takes only what xcb has already queued and does not read the socket. The results are ignored
// because the scan under way takes the changes in.
void X11WindowList::applyEvents() {
  while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_)) {
    applyEvent(event);
    free(event);
  }
}

bool X11WindowList::applyEvent(const xcb_generic_event_t* event) {
  auto forgetChild = [&](xcb_window_t window) { rootChildren_.erase(window); };
  auto knownChild = [&](xcb_window_t about, xcb_window_t window) -> RootChild* {
    if (about != root_) return nullptr;  // about the window itself, not as a child
    const auto found = rootChildren_.find(window);
    return found == rootChildren_.end() ? nullptr : &found->second;
  };
  // Any client may send an event that claims anything (ICCCM even has
  // withdrawing clients send UnmapNotify to the root); only the server's count.
  const bool sent = (event->response_type & 0x80) != 0;
  // A sent event carries the top bit, so an UnmapNotify (18) arrives as 0x92. It is mapped to 0,
  // the value errors have, and ends in the default case.
  switch (sent ? 0 : event->response_type) {
    case XCB_CREATE_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_create_notify_event_t*>(event);
      // Ids are reused, so whatever was known under this one is dropped and the next scan reads
      // the new window's attributes.
      if (e->parent == root_) forgetChild(e->window);
      return true;
    }
    case XCB_DESTROY_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
      // A window watched for its name is reported twice, by the root and by itself; erasing a
      // missing entry does no harm.
      forgetChild(e->window);
      names_.erase(e->window);
      return true;
    }
    case XCB_REPARENT_NOTIFY: {
      // Into or out of the root: learnt afresh if it is a child now.
      const auto* e = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
      // The name is kept, because WM_CLASS stays with the window when its parent changes.
      if (e->event == root_) forgetChild(e->window);
      return true;
    }
    case XCB_MAP_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_map_notify_event_t*>(event);
      if (RootChild* child = knownChild(e->event, e->window)) {
        child->mapped = true;
        child->overrideRedirect = e->override_redirect != 0;
        child->notification = -1;  // may come back as another kind
      }
      return true;
    }
    case XCB_UNMAP_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_unmap_notify_event_t*>(event);
      // The entry is kept with mapped off, so a window shown again needs no new attributes
      // request.
      if (RootChild* child = knownChild(e->event, e->window)) child->mapped = false;
      return true;
    }
    case XCB_CONFIGURE_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
      // Moving, resizing and restacking all arrive here; place and order are read afresh in each
      // scan, so only the flag is stored.
      if (RootChild* child = knownChild(e->event, e->window)) {
        child->overrideRedirect = e->override_redirect != 0;
      }
      return true;
    }
    case XCB_CIRCULATE_NOTIFY:  // raised or lowered by XCirculateSubwindows
      return true;
    case XCB_PROPERTY_NOTIFY: {
      // Titles and the like change all the time; only what decides the list counts.
      const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      // Without an entry, the next requestName asks the server again.
      if (e->atom == XCB_ATOM_WM_CLASS) names_.erase(e->window);
      return e->atom == XCB_ATOM_WM_CLASS || e->atom == XCB_ATOM_WM_TRANSIENT_FOR ||
             e->atom == atoms_->windowType || e->atom == atoms_->state;
    }
    default:  // sent events, errors of requests without replies (a window gone), others
      return false;
  }
}

void X11WindowList::learnRootChildren(const xcb_window_t* children, int count) {
  xcb_connection_t* const c = connection_;
  std::vector<std::pair<xcb_window_t, xcb_get_window_attributes_cookie_t>> requests;
  for (int i = 0; i < count; ++i) {
    const auto known = rootChildren_.find(children[i]);
    if (known != rootChildren_.end()) {
      // A known child costs no request: its flags have been kept up to date by the events.
      known->second.seenInScan = scan_;
    } else {
      requests.emplace_back(children[i], xcb_get_window_attributes(c, children[i]));
    }
  }
  xcb_generic_error_t* error = nullptr;
  for (const auto& [window, cookie] : requests) {
    Reply<xcb_get_window_attributes_reply_t> attributes(
        dropError(xcb_get_window_attributes_reply(c, cookie, &error), error));
    if (!attributes) continue;  // gone meanwhile
    RootChild& child = rootChildren_[window];
    child.overrideRedirect = attributes->override_redirect != 0;
    child.inputOnly = attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
    // A child of the root is viewable whenever it is mapped, so this agrees with what the map and
    // unmap events set later.
    child.mapped = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    child.seenInScan = scan_;
  }
}

void X11WindowList::requestName(xcb_window_t window, std::vector<NameRequest>& requests) {
  // Watching the root for its own sake would replace the notifications of its children.
  if (window == root_) return;
  const auto known = names_.find(window);
  if (known != names_.end()) {
    // Stamped even though nothing is requested, or forgetUnseen would drop a name still in use.
    known->second.seenInScan = scan_;
    return;
  }
  // Watched before it is read: a change after the read sends PropertyNotify.
  const uint32_t watch = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &watch);
  requests.push_back({window, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS,
                                               XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxClassLongs)});
}

void X11WindowList::collectNames(std::vector<NameRequest>& requests) {
  for (const NameRequest& request : requests) {
    const Reply<xcb_get_property_reply_t> reply = propertyReply(connection_, request.cookie);
    if (!reply) continue;  // gone meanwhile
    // An entry is made even for a window without WM_CLASS, so it is not asked about in each scan.
    Name& name = names_[request.window];
    // Cleared because readName leaves the text alone when there is nothing to read.
    name.owner.clear();
    name.named = readName(reply, atoms_->utf8String, &name.owner);
    name.seenInScan = scan_;
  }
  // Emptied so the same vector can gather the next round's requests; a cookie's reply can be
  // collected only once.
  requests.clear();
}

// Null means the window was not read or has gone, which differs from an entry with `named` false.
// The pointer leads into names_, so use it before the map is changed.
const X11WindowList::Name* X11WindowList::nameOf(xcb_window_t window) const {
  const auto found = names_.find(window);
  return found == names_.end() ? nullptr : &found->second;
}

void X11WindowList::forgetUnseen() {
  const uint32_t none = 0;
  for (auto it = names_.begin(); it != names_.end();) {
    if (it->second.seenInScan == scan_) {
      ++it;
      continue;
    }
    // An empty mask stops the window's events. If the window is already gone, the error comes back
    // as an event that applyEvent ignores.
    xcb_change_window_attributes(connection_, it->first, XCB_CW_EVENT_MASK, &none);
    it = names_.erase(it);
  }
  std::erase_if(rootChildren_, [&](const auto& entry) { return entry.second.seenInScan != scan_; });
  // These requests have no reply to wait for, so without a flush they could stay in the buffer
  // until the next scan.
  xcb_flush(connection_);
}

// Used when there is no list of clients to climb from: it searches downwards from each nameless
// managed window and, on success, replaces that top's client and name. A window where nothing is
// found stays its own client with an empty owner.
void X11WindowList::findFramedClients(std::vector<Top>& tops) {
  xcb_connection_t* const c = connection_;
  const xcb_atom_t wmState = atoms_->wmState;
  auto hasState = [&](const Reply<xcb_get_property_reply_t>& reply) {
    return reply && reply->type != XCB_ATOM_NONE;
  };
  // A managed client carries WM_STATE; without a manager it carries only its
  // WM_CLASS. A nameless managed window without WM_STATE is a frame.
  std::vector<size_t> nameless;
  for (size_t i = 0; i < tops.size(); ++i) {
    if (!tops[i].overrideRedirect && !tops[i].named) {
      nameless.push_back(i);
    }
  }
  std::vector<xcb_get_property_cookie_t> stateCookies(nameless.size());
  for (size_t k = 0; k < nameless.size(); ++k) {
    // A length of 0 fetches no data; the type in the reply is enough to tell whether the property
    // exists.
    stateCookies[k] =
        xcb_get_property(c, 0, tops[nameless[k]].window, wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
  }
  struct Probe {
    size_t top;
    xcb_window_t window;
  };
  std::vector<Probe> level;
  for (size_t k = 0; k < nameless.size(); ++k) {
    // A window that has WM_STATE is itself a client, only a nameless one, and is not searched.
    if (!hasState(propertyReply(c, stateCookies[k]))) level.push_back({nameless[k], tops[nameless[k]].window});
  }
  std::vector<bool> found(tops.size(), false);
  std::vector<size_t> resolved;
  xcb_generic_error_t* error = nullptr;
  for (int depth = 0; depth < kMaxFrameDepth && !level.empty(); ++depth) {
    std::vector<xcb_query_tree_cookie_t> treeCookies(level.size());
    for (size_t k = 0; k < level.size(); ++k) treeCookies[k] = xcb_query_tree(c, level[k].window);
    std::vector<Probe> next;
    for (size_t k = 0; k < level.size(); ++k) {
      Reply<xcb_query_tree_reply_t> sub(
          dropError(xcb_query_tree_reply(c, treeCookies[k], &error), error));
      if (!sub) continue;
      const xcb_window_t* kids = xcb_query_tree_children(sub.p);
      const int kidCount = xcb_query_tree_children_length(sub.p);
      // Children come bottom to top, so they are added in reverse and the topmost candidate wins.
      for (int j = kidCount - 1; j >= 0; --j) next.push_back({level[k].top, kids[j]});
    }
    std::vector<xcb_get_property_cookie_t> probeCookies(next.size());
    for (size_t k = 0; k < next.size(); ++k) {
      probeCookies[k] =
          xcb_get_property(c, 0, next[k].window, wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
    }
    for (size_t k = 0; k < next.size(); ++k) {
      // The reply is taken before `found` is tested, so each cookie is collected even when its
      // frame is already resolved.
      if (hasState(propertyReply(c, probeCookies[k])) && !found[next[k].top]) {
        found[next[k].top] = true;
        tops[next[k].top].client = next[k].window;
        resolved.push_back(next[k].top);
      }
    }
    std::vector<Probe> unresolved;
    for (const Probe& probe : next) {
      // Drops the remaining windows of a resolved frame, so the next level is searched only for
      // frames still open.
      if (!found[probe.top]) unresolved.push_back(probe);
    }
    level = std::move(unresolved);
  }
  std::vector<NameRequest> names;
  // Names are asked for after the search, in one batch, and go through the same cache as those of
  // other windows.
  for (const size_t k : resolved) requestName(tops[k].client, names);
  collectNames(names);
  for (const size_t k : resolved) {
    Top& top = tops[k];
    if (const Name* name = nameOf(top.client)) {
      top.owner = name->owner;
      top.named = name->named;
    }
  }
}

}  // namespace tavro::shield
