#pragma once

// What the program may look at: named screen rectangles, the source kinds, and zones taken from
// visible windows.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnock {

// The capture source kinds, in the order the main window lists them; the first is the default.
inline constexpr std::array<std::string_view, 7> SOURCE_TYPES = {
    "selected_region",       "window_title",
    "obs_preview_window",    "capture_card_preview_window",
    "ps_remote_play_window", "xbox_remote_play_window",
    "entire_monitor",
};

// A rectangle in the form the capture facility takes.
struct CaptureRegion {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;

  bool operator==(const CaptureRegion&) const = default;
};

// A named capture rectangle in virtual-screen pixels. The source type only describes where the
// pixels come from: capture always copies the zone's own rectangle.
struct ScanZone {
  std::string name;
  std::string game;
  std::string source_type;
  int x = 0;  // may be negative on a monitor left of or above the primary one
  int y = 0;
  int width = 0;
  int height = 0;
  bool enabled = true;
  double scan_interval_seconds = 2.0;

  CaptureRegion as_capture_region() const { return CaptureRegion{x, y, width, height}; }
  bool operator==(const ScanZone&) const = default;
};

// One visible top-level window; width and height are always greater than 0.
struct WindowInfo {
  std::string title;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool operator==(const WindowInfo&) const = default;
};

// The visible, titled, non-empty top-level windows in the system's order (X11: the window manager's
// client list when one runs, else the viewable named children of the root); empty without a display.
std::vector<WindowInfo> list_visible_windows();

// Returns the text when it names a source kind; otherwise throws std::invalid_argument
// "Unsupported source type: <text>".
std::string validate_source_type(std::string_view source_type);

// The first window whose lower-cased title contains the lower-cased query (full Unicode
// lower-casing); an empty query matches the first window.
std::optional<WindowInfo> find_window_by_title(std::string_view title_query,
                                               const std::vector<WindowInfo>& windows);
// The same search over list_visible_windows().
std::optional<WindowInfo> find_window_by_title(std::string_view title_query);

// A zone covering the window's rectangle, enabled. The source type is checked first: an unknown
// one throws like validate_source_type and builds nothing.
ScanZone zone_from_window(const WindowInfo& window, std::string name, std::string game,
                          std::string_view source_type, double scan_interval_seconds = 2.0);

}  // namespace varnock
