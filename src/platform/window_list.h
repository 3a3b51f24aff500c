#pragma once

// The visible top-level windows of the desktop, for turning a window into a scan zone.
// A small seam: one function per platform; this one speaks X11.

#include <string>
#include <vector>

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

}  // namespace varnock::platform
