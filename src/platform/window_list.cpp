/*
 * Lists X11 windows in two ways. list_top_level_windows opens its own connection, takes candidates
 * from the window manager's client list or else from the root's children, and returns the visible,
 * titled ones. WindowStackReader::read works on a borrowed connection and returns windows from
 * bottom to top, merging the manager's stacking list with the X window tree. Both send a round of
 * requests before collecting its replies, which saves round trips. The reader does this through
 * Batch, which gives up at a deadline; a null answer can mean a vanished window or a failed batch,
 * so failed() is checked before a round's results are used.
 */
#include "platform/window_list.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace varnock::platform {

namespace {

// xcb hands out replies allocated with malloc, so they must be released with free, not delete.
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
      // Two UTF-8 bytes cover everything up to 0xFF: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29
      // = 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Property text is counted, and a client may include its terminator in the count. Without the
// trim, a title made only of NULs would not look empty.
std::string without_trailing_nuls(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// Owns the connection for one listing. xcb_connect returns a connection object even on failure,
// with the error recorded inside, so the destructor can disconnect in every case and ok() is what
// tells whether the connection is usable.
class Connection {
 public:
  explicit Connection(const char* display_name) {
    int screen_number = 0;
    connection_ = xcb_connect(display_name, &screen_number);
    if (xcb_connection_has_error(connection_) != 0) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    // Screens are reached by stepping: number 1 takes one step. If the list runs out first, root_
    // stays XCB_NONE and ok() is false.
    for (int i = 0; it.rem > 0 && i < screen_number; ++i) xcb_screen_next(&it);
    if (it.rem > 0) root_ = it.data->root;
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(connection_, &ewmh_);
    // Without these atoms the EWMH calls cannot be made, so callers test ewmh_ready() first and
    // otherwise manage with the window tree and WM_NAME.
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
  // The second question goes to the named window itself. If that window no longer exists the
  // server answers with an error, which counts as no manager.
  if (xcb_ewmh_get_supporting_wm_check_reply(c.ewmh(), xcb_ewmh_get_supporting_wm_check(c.ewmh(), check),
                                             &self, nullptr) == 0) {
    return false;
  }
  return self == check;
}

// Null means the list could not be read; an empty vector means the manager lists no windows.
std::optional<std::vector<xcb_window_t>> client_list(Connection& c) {
  xcb_ewmh_get_windows_reply_t list{};
  if (xcb_ewmh_get_client_list_reply(c.ewmh(), xcb_ewmh_get_client_list(c.ewmh(), 0), &list, nullptr) == 0) {
    return std::nullopt;
  }
  // The list points into the reply, so it is copied before the wipe frees it.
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

// The request cookies of one candidate, held until the requests for all candidates are sent.
// net_name stays zero when EWMH is not ready, and its reply is then not asked for.
struct Pending {
  xcb_window_t window;
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t origin;
  xcb_get_property_cookie_t net_name;
  xcb_get_property_cookie_t wm_name;
};

}  // namespace

// An empty result stands both for a display that cannot be reached and for one with no matching
// window. The replies are awaited with xcb's blocking calls, so no time limit applies here.
std::vector<TopLevelWindow> list_top_level_windows(const char* display_name) {
  Connection c(display_name);
  if (!c.ok()) return {};

  std::vector<xcb_window_t> candidates;
  const bool managed = c.ewmh_ready() && ewmh_manager_running(c);
  if (managed) {
    // If a running manager's list cannot be read, the candidates stay empty; the root's children
    // are not used instead.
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
    // Geometry positions are relative to the parent, which is often the manager's frame.
    // Translating the window's own (0, 0) gives its place on the root.
    p.origin = xcb_translate_coordinates(c.get(), w, c.root(), 0, 0);
    if (c.ewmh_ready()) p.net_name = xcb_ewmh_get_wm_name(c.ewmh(), w);
    p.wm_name = xcb_icccm_get_wm_name(c.get(), w);
    pending.push_back(p);
  }

  std::vector<TopLevelWindow> windows;
  for (const Pending& p : pending) {
    // All replies for a window are collected before any is judged, so skipping the window leaves
    // none of them waiting on the connection.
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
      // WM_NAME is only the fallback for a missing or empty _NET_WM_NAME, but its reply is fetched
      // and wiped either way.
      if (title.empty() && wm_name.name_len > 0) {
        const bool utf8 = c.ewmh_ready() && wm_name.encoding == c.ewmh()->UTF8_STRING;
        title = without_trailing_nuls(utf8 ? std::string(wm_name.name, wm_name.name_len)
                                           : latin1_to_utf8(wm_name.name, wm_name.name_len));
      }
      xcb_icccm_get_text_property_reply_wipe(&wm_name);
    }

    if (!attributes || !geometry || !origin) continue;  // the window went away meanwhile
    // Viewable requires the window and all its ancestors to be mapped, which leaves out minimised
    // windows that the manager has unmapped.
    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    // Input-only windows catch events but show nothing.
    if (attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
    // Without a window manager, menus and tooltips are override-redirect children of the root.
    if (!managed && attributes->override_redirect != 0) continue;
    if (title.empty() || geometry->width == 0 || geometry->height == 0) continue;
    // The position is the corner inside the window's border, and the size leaves out border and
    // frame.
    windows.push_back(TopLevelWindow{title, origin->dst_x, origin->dst_y, geometry->width, geometry->height});
  }
  return windows;
}

namespace {

using Clock = std::chrono::steady_clock;

// Requests whose answers are awaited with a deadline. xcb's own reply functions wait for ever on a
// server that stopped answering; polling lets a read give up. Whatever a read did not collect is
// discarded, so late answers do not pile up on a connection it only borrows.
class Batch {
 public:
  Batch(xcb_connection_t* c, Clock::time_point deadline) : c_(c), deadline_(deadline) {}
  ~Batch() {
    for (unsigned sequence : outstanding_) xcb_discard_reply(c_, sequence);
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Each kind of request has its own cookie type, but all carry a sequence number. Requests must
  // pass through here: that is how the destructor knows what to discard and how the next answer()
  // knows that a new round has begun.
  template <typename Cookie>
  Cookie sent(Cookie cookie) {
    outstanding_.insert(cookie.sequence);
    unflushed_ = true;
    return cookie;
  }

  // The answer; null when the server answered with an error (a window that went away meanwhile) or
  // when the read has failed.
  template <typename T>
  Reply<T> answer(unsigned sequence) {
    void* reply = nullptr;
    if (!wait(sequence, &reply)) return take<T>(nullptr);
    return take(static_cast<T*>(reply));
  }

  bool failed() const { return failed_; }

 private:
  bool wait(unsigned sequence, void** reply) {
    // Failure is permanent for the batch: later answers return null at once instead of each
    // waiting again.
    if (failed_) return false;
    if (unflushed_) {
      // Answers come in the order of the requests: once a last, cheap request is answered, every
      // answer before it is in, and the requests of this round are collected without waiting again.
      const xcb_get_input_focus_cookie_t last = xcb_get_input_focus(c_);
      // Polling for a reply does not send buffered requests, so without the flush the wait could
      // run to the deadline with nothing asked.
      xcb_flush(c_);
      unflushed_ = false;
      void* answer = nullptr;
      if (!poll_until_deadline(last.sequence, &answer)) return false;
      std::free(answer);
    }
    return poll_until_deadline(sequence, reply);
  }

  bool poll_until_deadline(unsigned sequence, void** reply) {
    const int fd = xcb_get_file_descriptor(c_);
    int readable_in_a_row = 0;
    for (;;) {
      xcb_generic_error_t* error = nullptr;
      // Non-zero means the request is settled, by a reply or by an error. An error also returns
      // true, with a null reply, so one vanished window does not fail the whole batch.
      if (xcb_poll_for_reply(c_, sequence, reply, &error) != 0) {
        // A settled request must leave the set, or the destructor would discard it again.
        outstanding_.erase(sequence);
        if (error != nullptr) {
          std::free(error);
          std::free(*reply);
          *reply = nullptr;
        }
        return true;
      }
      if (xcb_connection_has_error(c_) != 0) break;
      const Clock::time_point now = Clock::now();
      // The deadline is tested after the poll, so a reply that is already in is still taken when
      // time has just run out.
      if (now >= deadline_) break;
      // Another thread may take the reply off the socket and put it in xcb's queue, where waiting
      // on the socket would not show it. Short slices get the queue looked at again soon: at most
      // 100 microseconds, or 30 if only 30 remain.
      const auto slice = std::min<Clock::duration>(deadline_ - now, std::chrono::microseconds(100));
      const timespec pause{
          0, static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count())};
      // A socket that stays readable while polling for the reply takes nothing off it means another
      // thread of the program (a toolkit's event reader) is the one reading: its readiness then says
      // nothing to this thread, which sleeps in short slices instead of spinning on it.
      if (readable_in_a_row >= 2) {
        nanosleep(&pause, nullptr);
        readable_in_a_row = 0;
      } else {
        pollfd readable{fd, POLLIN, 0};
        // Two readable results in a row lead to one sleep, which resets the count. A time-out or
        // an interrupted wait resets it too.
        readable_in_a_row = ppoll(&readable, 1, &pause, nullptr) > 0 ? readable_in_a_row + 1 : 0;
      }
    }
    failed_ = true;
    return false;
  }

  xcb_connection_t* c_;
  Clock::time_point deadline_;
  std::set<unsigned> outstanding_;
  bool unflushed_ = false;
  bool failed_ = false;
};

// The count is in 32-bit units, so 1 asks for a single window and 1u << 16 for up to 65536; a
// longer property would be cut there.
xcb_get_property_cookie_t get_windows(Batch& batch, xcb_connection_t* c, xcb_window_t w, xcb_atom_t property,
                                      std::uint32_t count) {
  return batch.sent(xcb_get_property(c, 0, w, property, XCB_ATOM_WINDOW, 0, count));
}

std::vector<xcb_window_t> windows_of(const xcb_get_property_reply_t* reply) {
  // A property that does not exist is answered with type None, so it ends here as an empty list,
  // just like a null reply.
  if (!reply || reply->type != XCB_ATOM_WINDOW || reply->format != 32) return {};
  const auto* values = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
  // The length is in bytes: 12 bytes are three windows.
  return std::vector<xcb_window_t>(values, values + xcb_get_property_value_length(reply) / 4);
}

// One child of the root. Its index in the vector is its stacking position, lowest first, and later
// code relies on that order. The replies stay null if the window vanished before it could be asked
// about.
struct TreeEntry {
  xcb_window_t window = XCB_NONE;
  xcb_get_window_attributes_cookie_t attributes_cookie{};
  xcb_get_geometry_cookie_t geometry_cookie{};
  Reply<xcb_get_window_attributes_reply_t> attributes = take<xcb_get_window_attributes_reply_t>(nullptr);
  Reply<xcb_get_geometry_reply_t> geometry = take<xcb_get_geometry_reply_t>(nullptr);
};

// One window from the manager's stacking list, with what is needed to find its frame. top and
// climbing both start as XCB_NONE; a client whose top is still unset after the climb is left out
// of the result.
struct ClientEntry {
  xcb_window_t client = XCB_NONE;
  xcb_get_window_attributes_cookie_t attributes_cookie{};
  xcb_get_geometry_cookie_t geometry_cookie{};
  xcb_translate_coordinates_cookie_t origin_cookie{};
  xcb_get_property_cookie_t extents_cookie{};
  xcb_query_tree_cookie_t parent_cookie{};
  Reply<xcb_get_window_attributes_reply_t> attributes = take<xcb_get_window_attributes_reply_t>(nullptr);
  Reply<xcb_get_geometry_reply_t> geometry = take<xcb_get_geometry_reply_t>(nullptr);
  Reply<xcb_translate_coordinates_reply_t> origin = take<xcb_translate_coordinates_reply_t>(nullptr);
  std::optional<std::array<std::uint32_t, 4>> extents;  // left, right, top, bottom
  xcb_window_t top = XCB_NONE;       // the ancestor that is a child of the root, once found
  xcb_window_t climbing = XCB_NONE;  // the ancestor whose parent is asked next
};

// Outer rectangle of a window from its geometry: position of the border's corner, border on both sides.
StackedWindow outer_rectangle(const xcb_get_geometry_reply_t& g) {
  StackedWindow w;
  // X gives this position relative to the parent, so the result is in root coordinates only for a
  // child of the root.
  w.x = g.x;
  w.y = g.y;
  // A width of 100 with a border of 2 gives 104.
  w.width = g.width + 2 * g.border_width;
  w.height = g.height + 2 * g.border_width;
  return w;
}

}  // namespace

// The connection is borrowed: it is not closed here, and nothing is sent before read(), which also
// handles a null pointer.
WindowStackReader::WindowStackReader(xcb_connection_t* connection, std::chrono::milliseconds timeout)
    : connection_(connection), timeout_(timeout) {}

bool WindowStackReader::intern_atoms(Clock::time_point deadline) {
  // Atoms keep their value while the server runs, so they are asked once. The three are stored
  // together after all have been answered; a set wm_check_ therefore means the other two are
  // known, and a failed attempt is repeated by the next read.
  if (wm_check_ != XCB_NONE) return true;
  xcb_connection_t* c = connection_;
  Batch batch(c, deadline);
  auto intern = [&](const char* name) {
    // The 0 lets the server create a name it does not know yet, so the answer works on servers
    // where no manager has used it.
    return batch.sent(xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name));
  };
  const auto check = intern("_NET_SUPPORTING_WM_CHECK");
  const auto stacking = intern("_NET_CLIENT_LIST_STACKING");
  const auto extents = intern("_NET_FRAME_EXTENTS");
  auto check_reply = batch.answer<xcb_intern_atom_reply_t>(check.sequence);
  auto stacking_reply = batch.answer<xcb_intern_atom_reply_t>(stacking.sequence);
  auto extents_reply = batch.answer<xcb_intern_atom_reply_t>(extents.sequence);
  if (!check_reply || !stacking_reply || !extents_reply) return false;
  wm_check_ = check_reply->atom;
  client_list_stacking_ = stacking_reply->atom;
  frame_extents_ = extents_reply->atom;
  return true;
}

// Null means the stack could not be read, because of the connection, the time-out or a missing
// answer for the root's tree. An empty stack is a real answer.
std::optional<WindowStack> WindowStackReader::read() {
  xcb_connection_t* c = connection_;
  if (c == nullptr || xcb_connection_has_error(c) != 0) return std::nullopt;
  // One deadline covers the atoms and every later round, so the time-out limits the whole read
  // rather than each wait.
  const Clock::time_point deadline = Clock::now() + timeout_;
  if (!intern_atoms(deadline)) return std::nullopt;
  const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  if (screens.rem == 0) return std::nullopt;
  const xcb_window_t root = screens.data->root;

  Batch batch(c, deadline);
  // First round trip: what the root says.
  const auto check_cookie = get_windows(batch, c, root, wm_check_, 1);
  const auto stacking_cookie = get_windows(batch, c, root, client_list_stacking_, 1u << 16);
  const auto tree_cookie = batch.sent(xcb_query_tree(c, root));
  const auto check_reply = batch.answer<xcb_get_property_reply_t>(check_cookie.sequence);
  const auto stacking_reply = batch.answer<xcb_get_property_reply_t>(stacking_cookie.sequence);
  const auto tree = batch.answer<xcb_query_tree_reply_t>(tree_cookie.sequence);
  // The tree is indispensable. The two properties may be missing, which leads to the answer for a
  // screen without a manager.
  if (batch.failed() || !tree) return std::nullopt;

  const std::vector<xcb_window_t> check = windows_of(check_reply.get());
  const std::vector<xcb_window_t> clients = windows_of(stacking_reply.get());
  // This points into the tree reply, which must stay alive until the loop below has copied the
  // windows.
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  std::vector<TreeEntry> tree_entries(static_cast<std::size_t>(xcb_query_tree_children_length(tree.get())));

  // Second round trip: every root child, and every client the window manager lists, asked at once.
  // The manager's own check window must name itself: a property left by one that has exited does not.
  std::optional<xcb_get_property_cookie_t> self_check;
  if (!check.empty()) self_check = get_windows(batch, c, check.front(), wm_check_, 1);
  for (std::size_t i = 0; i < tree_entries.size(); ++i) {
    TreeEntry& e = tree_entries[i];
    e.window = children[i];
    e.attributes_cookie = batch.sent(xcb_get_window_attributes(c, e.window));
    e.geometry_cookie = batch.sent(xcb_get_geometry(c, e.window));
  }
  // Without a check window the client list is not trusted, so no client is asked about.
  std::vector<ClientEntry> client_entries(self_check ? clients.size() : 0);
  for (std::size_t i = 0; i < client_entries.size(); ++i) {
    ClientEntry& e = client_entries[i];
    e.client = clients[i];
    e.attributes_cookie = batch.sent(xcb_get_window_attributes(c, e.client));
    e.geometry_cookie = batch.sent(xcb_get_geometry(c, e.client));
    e.origin_cookie = batch.sent(xcb_translate_coordinates(c, e.client, root, 0, 0));
    e.extents_cookie = batch.sent(xcb_get_property(c, 0, e.client, frame_extents_, XCB_ATOM_CARDINAL, 0, 4));
    e.parent_cookie = batch.sent(xcb_query_tree(c, e.client));
  }

  bool managed = false;
  if (self_check) {
    const auto self = batch.answer<xcb_get_property_reply_t>(self_check->sequence);
    const std::vector<xcb_window_t> named = windows_of(self.get());
    // If the check window has gone, its answer is null, named is empty and the list counts as left
    // over.
    managed = !named.empty() && named.front() == check.front();
  }
  for (TreeEntry& e : tree_entries) {
    e.attributes = batch.answer<xcb_get_window_attributes_reply_t>(e.attributes_cookie.sequence);
    e.geometry = batch.answer<xcb_get_geometry_reply_t>(e.geometry_cookie.sequence);
  }
  // Maps a window to its stacking position among the root's children; being found here also proves
  // that a window is such a child.
  std::map<xcb_window_t, std::size_t> tree_index;
  for (std::size_t i = 0; i < tree_entries.size(); ++i) tree_index.emplace(tree_entries[i].window, i);

  for (ClientEntry& e : client_entries) {
    e.attributes = batch.answer<xcb_get_window_attributes_reply_t>(e.attributes_cookie.sequence);
    e.geometry = batch.answer<xcb_get_geometry_reply_t>(e.geometry_cookie.sequence);
    e.origin = batch.answer<xcb_translate_coordinates_reply_t>(e.origin_cookie.sequence);
    const auto extents = batch.answer<xcb_get_property_reply_t>(e.extents_cookie.sequence);
    // Extents count only as exactly four 32-bit values, 16 bytes; anything else is treated as if
    // the manager had set none.
    if (extents && extents->type == XCB_ATOM_CARDINAL && extents->format == 32 &&
        xcb_get_property_value_length(extents.get()) == 16) {
      std::array<std::uint32_t, 4> values{};
      std::memcpy(values.data(), xcb_get_property_value(extents.get()), sizeof values);
      e.extents = values;
    }
    const auto parent = batch.answer<xcb_query_tree_reply_t>(e.parent_cookie.sequence);
    // Both top and climbing stay unset, so this client is dropped later.
    if (!parent) continue;
    if (parent->parent == root) {
      e.top = e.client;
    } else {
      e.climbing = parent->parent;
    }
  }
  if (batch.failed()) return std::nullopt;

  // Further round trips only for frames nested deeper than one level, one per level.
  for (int level = 0; managed && level < 8; ++level) {
    std::vector<std::pair<ClientEntry*, xcb_query_tree_cookie_t>> asked;
    for (ClientEntry& e : client_entries) {
      if (e.top != XCB_NONE || e.climbing == XCB_NONE) continue;
      // The usual frame is found here without another request: the client's parent is a child of
      // the root. With one more level, client in A in F, A is asked about first and F is
      // recognised in the next pass.
      if (tree_index.count(e.climbing) != 0) {
        e.top = e.climbing;
        continue;
      }
      asked.emplace_back(&e, batch.sent(xcb_query_tree(c, e.climbing)));
    }
    if (asked.empty()) break;
    for (auto& [e, cookie] : asked) {
      const auto parent = batch.answer<xcb_query_tree_reply_t>(cookie.sequence);
      if (!parent) {
        e->climbing = XCB_NONE;
      } else if (parent->parent == root) {
        // A child of the root that is missing from the index appeared after the tree was read. It
        // is accepted, but has no known tree position.
        e->top = e->climbing;
      } else {
        e->climbing = parent->parent;
      }
    }
    if (batch.failed()) return std::nullopt;
  }

  // Describes a child of the root as a window in its own right, with the same id as window and
  // client. Its geometry can be used directly because its parent is the root.
  auto tree_window = [&](const TreeEntry& e) -> std::optional<StackedWindow> {
    if (!e.attributes || !e.geometry) return std::nullopt;  // gone meanwhile
    if (e.attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) return std::nullopt;
    StackedWindow w = outer_rectangle(*e.geometry);
    w.window = e.window;
    w.client = e.window;
    w.viewable = e.attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    return w;
  };

  WindowStack stack;
  if (!managed) {
    stack.source = StackingSource::window_tree;
    // The server lists children from bottom to top, and that order is kept.
    for (const TreeEntry& e : tree_entries)
      if (auto w = tree_window(e)) stack.windows.push_back(*w);
    return stack;
  }

  stack.source = StackingSource::window_manager;
  struct Managed {
    StackedWindow window;
    std::ptrdiff_t tree_position;  // of its frame among the root's children; -1 when not found
  };
  std::vector<Managed> managed_windows;
  std::set<xcb_window_t> frames;
  for (const ClientEntry& e : client_entries) {
    // A client skipped here does not enter frames, so its frame, if it is in the tree, is placed
    // further down like an unlisted window.
    if (!e.attributes || !e.geometry || !e.origin || e.top == XCB_NONE) continue;
    if (e.attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
    const auto at = tree_index.find(e.top);
    const TreeEntry* frame = at == tree_index.end() ? nullptr : &tree_entries[at->second];
    StackedWindow w;
    const int border = e.geometry->border_width;
    // The manager's own figures come first. A client at (110, 130), 800 by 600 without border,
    // with extents 5, 5, 25, 5 becomes (105, 105), 810 by 630. The border is subtracted because
    // the translated origin lies inside it.
    if (e.extents) {
      const auto [left, right, top, bottom] = *e.extents;
      w.x = e.origin->dst_x - border - static_cast<int>(left);
      w.y = e.origin->dst_y - border - static_cast<int>(top);
      w.width = e.geometry->width + 2 * border + static_cast<int>(left + right);
      w.height = e.geometry->height + 2 * border + static_cast<int>(top + bottom);
    } else if (frame && frame->geometry && e.top != e.client) {
      // With no extents given, the frame window's rectangle stands in for them.
      w = outer_rectangle(*frame->geometry);
    } else {
      // The client has no frame with known geometry, so only its own border is added.
      w.x = e.origin->dst_x - border;
      w.y = e.origin->dst_y - border;
      w.width = e.geometry->width + 2 * border;
      w.height = e.geometry->height + 2 * border;
    }
    w.window = e.top;
    w.client = e.client;
    // Visibility is taken from the client, not from its frame.
    w.viewable = e.attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    frames.insert(e.top);
    managed_windows.push_back(
        Managed{w, at == tree_index.end() ? -1 : static_cast<std::ptrdiff_t>(at->second)});
  }

  // Windows the manager does not list (override-redirect menus and tooltips, its own windows) go
  // just above the topmost listed window that the X tree has below them.
  std::vector<std::vector<StackedWindow>> unmanaged_above(managed_windows.size() + 1);
  for (std::size_t i = 0; i < tree_entries.size(); ++i) {
    if (frames.count(tree_entries[i].window) != 0) continue;
    const auto w = tree_window(tree_entries[i]);
    if (!w) continue;
    // Slot k lies directly above the k-th listed window, counted from 1; slot 0 lies below them
    // all and is kept when no listed window is found underneath.
    std::size_t slot = 0;
    // Searches from the top down for the first listed window lower in the tree. With frames at
    // tree positions 2 and 5, a window at 3 gets slot 1, one at 6 gets slot 2 and one at 0 gets
    // slot 0. Frames without a known position are passed over.
    for (std::size_t k = managed_windows.size(); k > 0; --k) {
      const std::ptrdiff_t position = managed_windows[k - 1].tree_position;
      if (position >= 0 && position < static_cast<std::ptrdiff_t>(i)) {
        slot = k;
        break;
      }
    }
    // Windows that share a slot keep their tree order.
    unmanaged_above[slot].push_back(*w);
  }
  // Emits each slot and then the listed window above it. The extra last turn adds what lies over
  // the topmost one; the example gives 0, 2, 3, 5, 6.
  for (std::size_t k = 0; k <= managed_windows.size(); ++k) {
    stack.windows.insert(stack.windows.end(), unmanaged_above[k].begin(), unmanaged_above[k].end());
    if (k < managed_windows.size()) stack.windows.push_back(managed_windows[k].window);
  }
  return stack;
}

}  // namespace varnock::platform
