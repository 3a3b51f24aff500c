#pragma once

// The Windows side of the window list, split so that the choice of windows is testable without
// the windows themselves.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/window_list.h"

namespace varnock::platform {

// What the shell tells about one top-level window. The rectangle is the visible frame (DWM's
// extended frame bounds, physical pixels of the virtual screen), right and bottom exclusive.
struct WindowFacts {
  std::string title;  // UTF-8
  bool visible = false;
  bool cloaked = false;    // hidden by DWM: another virtual desktop, a suspended store app
  bool minimized = false;  // parked far off screen with a token size
  long left = 0;
  long top = 0;
  long right = 0;
  long bottom = 0;
};

// The window as a zone can use it: visible, not cloaked, not minimized, titled, with a rectangle
// of at least one pixel. Otherwise nothing.
std::optional<TopLevelWindow> usable_window(const WindowFacts& facts);

// The window as the stacking order holds it: any window, titled or not; it is viewable when it is
// visible, not cloaked and not minimized. The rectangle is clamped to int.
StackedWindow stacked_window(std::uint32_t handle, const WindowFacts& facts);

}  // namespace varnock::platform
