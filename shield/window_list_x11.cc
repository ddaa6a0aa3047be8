#include "shield/window_list_x11.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tavro::shield {

namespace {

using Type = X11WindowTraits::Type;

// Longest property values read; anything longer is cut, never trusted to size.
constexpr uint32_t kMaxClassLongs = 256;  // WM_CLASS, 1 KiB
constexpr uint32_t kMaxAtomLongs = 32;    // type and state lists
// How deep below a frame the client may sit.
constexpr int kMaxFrameDepth = 3;

// Frees an xcb reply (malloc'd) when it goes out of scope.
template <typename T>
struct Reply {
  T* p = nullptr;
  explicit Reply(T* reply) : p(reply) {}
  Reply(Reply&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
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

// The client properties that make an entry.
struct ClientCookies {
  xcb_get_property_cookie_t wmClass, type, state, transient;
};

}  // namespace

struct X11WindowList::Atoms {
  xcb_atom_t wmState = XCB_ATOM_NONE;
  xcb_atom_t windowType = XCB_ATOM_NONE;
  xcb_atom_t state = XCB_ATOM_NONE;
  xcb_atom_t stateAbove = XCB_ATOM_NONE;
  xcb_atom_t stateModal = XCB_ATOM_NONE;
  xcb_atom_t utf8String = XCB_ATOM_NONE;
  std::vector<std::pair<xcb_atom_t, Type>> types;

  Type typeOf(xcb_atom_t atom) const {
    for (const auto& [known, type] : types) {
      if (known == atom) return type;
    }
    return Type::kNone;
  }
};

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
      if (traits.transient) return 3;
      break;
    default:
      break;
  }
  return traits.above ? 3 : 0;
}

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
    xcb_disconnect(c);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(c);
    return nullptr;
  }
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
  const char* const kNames[] = {"WM_STATE",           "_NET_WM_WINDOW_TYPE",
                                "_NET_WM_STATE",      "_NET_WM_STATE_ABOVE",
                                "_NET_WM_STATE_MODAL", "UTF8_STRING"};
  constexpr size_t kNamed = std::size(kNames);
  xcb_intern_atom_cookie_t cookies[kNamed + std::size(kTypes)];
  for (size_t i = 0; i < kNamed; ++i) {
    cookies[i] = xcb_intern_atom(c, 0, strlen(kNames[i]), kNames[i]);
  }
  for (size_t i = 0; i < std::size(kTypes); ++i) {
    cookies[kNamed + i] = xcb_intern_atom(c, 0, strlen(kTypes[i].first), kTypes[i].first);
  }
  xcb_atom_t atoms[std::size(cookies)];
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
  a.stateAbove = atoms[3];
  a.stateModal = atoms[4];
  a.utf8String = atoms[5];
  for (size_t i = 0; i < std::size(kTypes); ++i) {
    a.types.emplace_back(atoms[kNamed + i], kTypes[i].second);
  }
  if (xcb_connection_has_error(c)) return nullptr;
  return list;
}

X11WindowList::X11WindowList(xcb_connection_t* connection, xcb_window_t root)
    : connection_(connection), root_(root), atoms_(std::make_unique<Atoms>()) {}

X11WindowList::~X11WindowList() { xcb_disconnect(connection_); }

bool X11WindowList::isOwn(xcb_window_t window) const {
  return std::find(own_.begin(), own_.end(), window) != own_.end();
}

std::vector<WindowEntry> X11WindowList::windowList() {
  foreignAboveOwn_ = false;
  xcb_connection_t* const c = connection_;
  if (xcb_connection_has_error(c)) return {};
  const Atoms& atoms = *atoms_;

  xcb_generic_error_t* error = nullptr;
  Reply<xcb_query_tree_reply_t> tree(dropError(xcb_query_tree_reply(c, xcb_query_tree(c, root_), &error), error));
  if (!tree) return {};
  const xcb_window_t* children = xcb_query_tree_children(tree.p);
  const int count = xcb_query_tree_children_length(tree.p);

  // Every request of a phase goes out before the first reply is awaited, so
  // the scan costs a handful of round trips whatever the number of windows.
  struct Top {
    xcb_window_t window = XCB_WINDOW_NONE;
    xcb_window_t client = XCB_WINDOW_NONE;
    bool overrideRedirect = false;
    bool needsClientSearch = false;
    Rect bounds;
  };
  std::vector<xcb_get_window_attributes_cookie_t> attributeCookies(count);
  std::vector<xcb_get_geometry_cookie_t> geometryCookies(count);
  for (int i = 0; i < count; ++i) {
    attributeCookies[i] = xcb_get_window_attributes(c, children[i]);
    geometryCookies[i] = xcb_get_geometry(c, children[i]);
  }
  std::vector<Top> tops;  // bottom to top, like the tree
  int lowestOwn = -1;
  for (int i = 0; i < count; ++i) {
    Reply<xcb_get_window_attributes_reply_t> attributes(dropError(
        xcb_get_window_attributes_reply(c, attributeCookies[i], &error), error));
    Reply<xcb_get_geometry_reply_t> geometry(
        dropError(xcb_get_geometry_reply(c, geometryCookies[i], &error), error));
    if (!attributes || !geometry) continue;
    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
        attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) {
      continue;
    }
    if (isOwn(children[i])) {
      if (lowestOwn < 0) lowestOwn = i;
      continue;
    }
    if (lowestOwn >= 0) foreignAboveOwn_ = true;
    const double border = 2.0 * geometry->border_width;
    tops.push_back({children[i], children[i], attributes->override_redirect != 0, false,
                    Rect{geometry->x / scale_, geometry->y / scale_,
                         (geometry->width + border) / scale_,
                         (geometry->height + border) / scale_}});
  }

  // A managed top-level window carries WM_STATE itself; without a window
  // manager a client carries only WM_CLASS. Anything else is a frame.
  std::vector<ClientCookies> own(tops.size());
  std::vector<xcb_get_property_cookie_t> stateCookies(tops.size());
  auto requestClient = [&](xcb_window_t window) {
    return ClientCookies{
        xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0,
                         kMaxClassLongs),
        xcb_get_property(c, 0, window, atoms.windowType, XCB_ATOM_ATOM, 0, kMaxAtomLongs),
        xcb_get_property(c, 0, window, atoms.state, XCB_ATOM_ATOM, 0, kMaxAtomLongs),
        xcb_get_property(c, 0, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1)};
  };
  for (size_t i = 0; i < tops.size(); ++i) {
    own[i] = requestClient(tops[i].window);
    if (!tops[i].overrideRedirect) {
      stateCookies[i] = xcb_get_property(c, 0, tops[i].window, atoms.wmState,
                                         XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
    }
  }
  // Replies to the speculative client requests, kept for tops that are clients.
  struct ClientReplies {
    Reply<xcb_get_property_reply_t> wmClass{nullptr}, type{nullptr}, state{nullptr},
        transient{nullptr};
  };
  auto collectClient = [&](const ClientCookies& cookies) {
    ClientReplies replies;
    replies.wmClass = propertyReply(c, cookies.wmClass);
    replies.type = propertyReply(c, cookies.type);
    replies.state = propertyReply(c, cookies.state);
    replies.transient = propertyReply(c, cookies.transient);
    return replies;
  };
  std::vector<ClientReplies> clientReplies(tops.size());
  for (size_t i = 0; i < tops.size(); ++i) {
    clientReplies[i] = collectClient(own[i]);
    if (tops[i].overrideRedirect) continue;
    const Reply<xcb_get_property_reply_t> wmState = propertyReply(c, stateCookies[i]);
    const bool hasState = wmState && wmState->type != XCB_ATOM_NONE;
    const bool hasClass = clientReplies[i].wmClass && clientReplies[i].wmClass->type != XCB_ATOM_NONE;
    tops[i].needsClientSearch = !hasState && !hasClass;
  }

  // Look below frames, one level at a time, for the window with WM_STATE.
  struct Probe {
    size_t top;
    xcb_window_t window;
  };
  std::vector<Probe> level;
  for (size_t i = 0; i < tops.size(); ++i) {
    if (tops[i].needsClientSearch) level.push_back({i, tops[i].window});
  }
  std::vector<size_t> resolved;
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
      for (int j = kidCount - 1; j >= 0; --j) next.push_back({level[k].top, kids[j]});
    }
    std::vector<xcb_get_property_cookie_t> probeCookies(next.size());
    for (size_t k = 0; k < next.size(); ++k) {
      probeCookies[k] = xcb_get_property(c, 0, next[k].window, atoms.wmState,
                                         XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
    }
    for (size_t k = 0; k < next.size(); ++k) {
      const Reply<xcb_get_property_reply_t> wmState = propertyReply(c, probeCookies[k]);
      Top& top = tops[next[k].top];
      if (wmState && wmState->type != XCB_ATOM_NONE && top.needsClientSearch) {
        top.client = next[k].window;
        top.needsClientSearch = false;
        resolved.push_back(next[k].top);
      }
    }
    std::vector<Probe> unresolved;
    for (const Probe& probe : next) {
      if (tops[probe.top].needsClientSearch) unresolved.push_back(probe);
    }
    level = std::move(unresolved);
  }
  // Clients found below frames: fetch their properties in one more pass.
  std::vector<ClientCookies> framed(resolved.size());
  for (size_t k = 0; k < resolved.size(); ++k) framed[k] = requestClient(tops[resolved[k]].client);
  for (size_t k = 0; k < resolved.size(); ++k) clientReplies[resolved[k]] = collectClient(framed[k]);

  std::vector<WindowEntry> entries;
  entries.reserve(tops.size());
  for (size_t n = tops.size(); n-- > 0;) {  // front to back
    const Top& top = tops[n];
    const ClientReplies& replies = clientReplies[n];
    X11WindowTraits traits;
    traits.overrideRedirect = top.overrideRedirect;
    if (replies.type && replies.type->format == 32) {
      const auto* list = static_cast<const xcb_atom_t*>(xcb_get_property_value(replies.type.p));
      const int length = xcb_get_property_value_length(replies.type.p) / 4;
      for (int k = 0; k < length && traits.type == Type::kNone; ++k) {
        traits.type = atoms.typeOf(list[k]);
      }
    }
    if (traits.type == Type::kDesktop) continue;
    if (replies.state && replies.state->format == 32) {
      const auto* list = static_cast<const xcb_atom_t*>(xcb_get_property_value(replies.state.p));
      const int length = xcb_get_property_value_length(replies.state.p) / 4;
      for (int k = 0; k < length; ++k) {
        traits.above = traits.above || list[k] == atoms.stateAbove;
        traits.modal = traits.modal || list[k] == atoms.stateModal;
      }
    }
    traits.transient = replies.transient && replies.transient->type != XCB_ATOM_NONE &&
                       xcb_get_property_value_length(replies.transient.p) >= 4;
    WindowEntry entry;
    if (replies.wmClass && replies.wmClass->format == 8) {
      entry.ownerName = x11OwnerName(
          static_cast<const char*>(xcb_get_property_value(replies.wmClass.p)),
          xcb_get_property_value_length(replies.wmClass.p),
          replies.wmClass->type == atoms.utf8String);
    }
    entry.layer = x11WindowLayer(traits);
    entry.bounds = top.bounds;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace tavro::shield
