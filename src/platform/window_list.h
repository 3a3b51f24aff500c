#pragma once

// The top-level windows of the desktop: the visible ones for turning a window into a scan zone,
// and all of them in stacking order for telling which window shows on top at a place.
// A small seam: one function per platform; this one speaks X11.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace varnock::platform {

struct TopLevelWindow {
  std::string title;  // UTF-8 as the window set it
  int x = 0;          // top-left corner of the window's content, root (virtual-screen) pixels
  int y = 0;
  int width = 0;
  int height = 0;

  bool operator==(const TopLevelWindow&) const = default;
};

// Viewable, titled top-level windows with a non-empty rectangle, in the window manager's client
// list order when an EWMH window manager runs, otherwise in the root's stacking order (bottom
// first). display_name null means $DISPLAY. Empty when no display can be opened.
// On Windows: visible, uncloaked, not minimized, titled windows, bottom of the Z order first, with
// their visible frame (DWM's extended frame bounds); display_name is not used.
std::vector<TopLevelWindow> list_top_level_windows(const char* display_name = nullptr);

// One top-level window of the stacking order.
struct StackedWindow {
  std::uint32_t window = 0;  // the root's child that holds it: a window manager's frame, or the client
  std::uint32_t client = 0;  // the window its program created; the same as `window` when nothing wraps it
  int x = 0;                 // on-screen rectangle in root coordinates, window manager frame and
  int y = 0;                 // X border included
  int width = 0;
  int height = 0;
  bool viewable = false;  // mapped, with every ancestor mapped

  bool operator==(const StackedWindow&) const = default;
};

enum class StackingSource {
  window_manager,  // _NET_CLIENT_LIST_STACKING of a running EWMH window manager
  window_tree,     // the order of the root's children, when no such manager runs
};

struct WindowStack {
  StackingSource source = StackingSource::window_tree;
  std::vector<StackedWindow> windows;  // bottom first
};

// Reads the stacking order of the first screen over a connection it borrows (the caller's, e.g. the
// GUI toolkit's); the connection must outlive the reader. Under a window manager its clients come in
// its stacking order, and the windows it does not manage (menus, tooltips, its own) are placed among
// them by the X tree. Input-only windows draw nothing and are left out.
//
// A read costs two round trips to the server (one more per level for a window manager that nests a
// client deeper than one frame, and one more for a reader's first read) and waits at most `timeout`
// in all: a server that does not answer makes it fail, never hang. Answers that come after a failed
// read are dropped by the connection, not left queued on it.
// On Windows the connection is not used (pass nullptr): the Z order comes from EnumWindows in one
// local call, each window its own client, with DWM's frame bounds; cloaked and minimized windows
// are not viewable.
class WindowStackReader {
 public:
  explicit WindowStackReader(xcb_connection_t* connection,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(250));

  // The windows bottom first; nullopt when the connection is broken or the server did not answer
  // within the time limit.
  std::optional<WindowStack> read();

 private:
  bool intern_atoms(std::chrono::steady_clock::time_point deadline);

  xcb_connection_t* connection_;
  std::chrono::milliseconds timeout_;
  std::uint32_t wm_check_ = 0;  // atoms, interned by the first read that reaches the server
  std::uint32_t client_list_stacking_ = 0;
  std::uint32_t frame_extents_ = 0;
};

}  // namespace varnock::platform
