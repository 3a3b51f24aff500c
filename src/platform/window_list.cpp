#include "platform/window_list.h"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace varnock::platform {

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> take(T* reply) {
  return Reply<T>(reply, &std::free);
}

// WM_NAME in STRING encoding is Latin-1: each byte is the code point of the same value.
std::string latin1_to_utf8(const char* data, std::size_t size) {
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string without_trailing_nuls(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

class Connection {
 public:
  explicit Connection(const char* display_name) {
    int screen_number = 0;
    connection_ = xcb_connect(display_name, &screen_number);
    if (xcb_connection_has_error(connection_) != 0) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; it.rem > 0 && i < screen_number; ++i) xcb_screen_next(&it);
    if (it.rem > 0) root_ = it.data->root;
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(connection_, &ewmh_);
    ewmh_ready_ = xcb_ewmh_init_atoms_replies(&ewmh_, cookies, nullptr) != 0;
  }
  ~Connection() {
    if (ewmh_ready_) xcb_ewmh_connection_wipe(&ewmh_);
    xcb_disconnect(connection_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return xcb_connection_has_error(connection_) == 0 && root_ != XCB_NONE; }
  xcb_connection_t* get() const { return connection_; }
  xcb_window_t root() const { return root_; }
  bool ewmh_ready() const { return ewmh_ready_; }
  xcb_ewmh_connection_t* ewmh() { return &ewmh_; }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  xcb_ewmh_connection_t ewmh_{};
  bool ewmh_ready_ = false;
};

// The window named by the root's _NET_SUPPORTING_WM_CHECK must name itself: a stale property left by
// a window manager that has exited does not.
bool ewmh_manager_running(Connection& c) {
  xcb_window_t check = XCB_NONE;
  if (xcb_ewmh_get_supporting_wm_check_reply(c.ewmh(), xcb_ewmh_get_supporting_wm_check(c.ewmh(), c.root()),
                                             &check, nullptr) == 0) {
    return false;
  }
  xcb_window_t self = XCB_NONE;
  if (xcb_ewmh_get_supporting_wm_check_reply(c.ewmh(), xcb_ewmh_get_supporting_wm_check(c.ewmh(), check),
                                             &self, nullptr) == 0) {
    return false;
  }
  return self == check;
}

std::optional<std::vector<xcb_window_t>> client_list(Connection& c) {
  xcb_ewmh_get_windows_reply_t list{};
  if (xcb_ewmh_get_client_list_reply(c.ewmh(), xcb_ewmh_get_client_list(c.ewmh(), 0), &list, nullptr) == 0) {
    return std::nullopt;
  }
  std::vector<xcb_window_t> windows(list.windows, list.windows + list.windows_len);
  xcb_ewmh_get_windows_reply_wipe(&list);
  return windows;
}

std::vector<xcb_window_t> root_children(Connection& c) {
  auto tree = take(xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), c.root()), nullptr));
  if (!tree) return {};
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  return std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(tree.get()));
}

struct Pending {
  xcb_window_t window;
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t origin;
  xcb_get_property_cookie_t net_name;
  xcb_get_property_cookie_t wm_name;
};

}  // namespace

std::vector<TopLevelWindow> list_top_level_windows(const char* display_name) {
  Connection c(display_name);
  if (!c.ok()) return {};

  std::vector<xcb_window_t> candidates;
  const bool managed = c.ewmh_ready() && ewmh_manager_running(c);
  if (managed) {
    if (auto clients = client_list(c)) candidates = std::move(*clients);
  } else {
    candidates = root_children(c);
  }

  // Every request first, then every reply: one round trip for the whole list.
  std::vector<Pending> pending;
  pending.reserve(candidates.size());
  for (xcb_window_t w : candidates) {
    Pending p{};
    p.window = w;
    p.attributes = xcb_get_window_attributes(c.get(), w);
    p.geometry = xcb_get_geometry(c.get(), w);
    p.origin = xcb_translate_coordinates(c.get(), w, c.root(), 0, 0);
    if (c.ewmh_ready()) p.net_name = xcb_ewmh_get_wm_name(c.ewmh(), w);
    p.wm_name = xcb_icccm_get_wm_name(c.get(), w);
    pending.push_back(p);
  }

  std::vector<TopLevelWindow> windows;
  for (const Pending& p : pending) {
    auto attributes = take(xcb_get_window_attributes_reply(c.get(), p.attributes, nullptr));
    auto geometry = take(xcb_get_geometry_reply(c.get(), p.geometry, nullptr));
    auto origin = take(xcb_translate_coordinates_reply(c.get(), p.origin, nullptr));

    std::string title;
    if (c.ewmh_ready()) {
      xcb_ewmh_get_utf8_strings_reply_t name{};
      if (xcb_ewmh_get_wm_name_reply(c.ewmh(), p.net_name, &name, nullptr) != 0) {
        title = without_trailing_nuls(std::string(name.strings, name.strings_len));
        xcb_ewmh_get_utf8_strings_reply_wipe(&name);
      }
    }
    xcb_icccm_get_text_property_reply_t wm_name{};
    if (xcb_icccm_get_wm_name_reply(c.get(), p.wm_name, &wm_name, nullptr) != 0) {
      if (title.empty() && wm_name.name_len > 0) {
        const bool utf8 = c.ewmh_ready() && wm_name.encoding == c.ewmh()->UTF8_STRING;
        title = without_trailing_nuls(utf8 ? std::string(wm_name.name, wm_name.name_len)
                                           : latin1_to_utf8(wm_name.name, wm_name.name_len));
      }
      xcb_icccm_get_text_property_reply_wipe(&wm_name);
    }

    if (!attributes || !geometry || !origin) continue;  // the window went away meanwhile
    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    if (attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
    // Without a window manager, menus and tooltips are override-redirect children of the root.
    if (!managed && attributes->override_redirect != 0) continue;
    if (title.empty() || geometry->width == 0 || geometry->height == 0) continue;
    windows.push_back(TopLevelWindow{title, origin->dst_x, origin->dst_y, geometry->width, geometry->height});
  }
  return windows;
}

}  // namespace varnock::platform
