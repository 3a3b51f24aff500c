/*
 * Lists the windows on the screen, finds one by its title and turns it into a zone to scan. The
 * zone gets a copy of the window's rectangle, so it does not follow a window that moves later.
 */
#include "capture/scan_zone.h"

#include <algorithm>
#include <stdexcept>

#include "platform/window_list.h"
#include "recognition/unicode_text.h"

namespace varnock {

std::string validate_source_type(std::string_view source_type) {
  // The match is exact, including case: "entire_monitor" passes and "Entire_Monitor" throws.
  if (std::find(SOURCE_TYPES.begin(), SOURCE_TYPES.end(), source_type) == SOURCE_TYPES.end()) {
    throw std::invalid_argument("Unsupported source type: " + std::string(source_type));
  }
  return std::string(source_type);
}

std::vector<WindowInfo> list_visible_windows() {
  std::vector<WindowInfo> windows;
  for (const platform::TopLevelWindow& w : platform::list_top_level_windows()) {
    // Dropping windows without a title or area here keeps the promise that a WindowInfo has
    // positive sides.
    if (w.title.empty() || w.width <= 0 || w.height <= 0) continue;
    // Titles are whatever bytes a program set; the rest of the program expects well-formed UTF-8.
    windows.push_back(WindowInfo{unicode::sanitize_utf8(w.title), w.x, w.y, w.width, w.height});
  }
  return windows;
}

std::optional<WindowInfo> find_window_by_title(std::string_view title_query) {
  return find_window_by_title(title_query, list_visible_windows());
}

std::optional<WindowInfo> find_window_by_title(std::string_view title_query,
                                               const std::vector<WindowInfo>& windows) {
  const std::string query = unicode::to_lower(title_query);
  for (const WindowInfo& window : windows) {
    // A part of the title is enough, and the list order decides between several matches: "chat"
    // picks "Game Chat" over a later "Chat".
    if (unicode::to_lower(std::string_view(window.title)).find(query) != std::string::npos) return window;
  }
  return std::nullopt;
}

ScanZone zone_from_window(const WindowInfo& window, std::string name, std::string game,
                          std::string_view source_type, double scan_interval_seconds) {
  ScanZone zone;
  zone.source_type = validate_source_type(source_type);
  zone.name = std::move(name);
  zone.game = std::move(game);
  zone.x = window.x;
  zone.y = window.y;
  zone.width = window.width;
  zone.height = window.height;
  zone.enabled = true;
  zone.scan_interval_seconds = scan_interval_seconds;
  return zone;
}

}  // namespace varnock
