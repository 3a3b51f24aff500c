#pragma once

// Copies exactly the pixels of a zone's rectangle of the virtual desktop, and lists the monitors.
// Needs the Qt GUI application of the process (its display connection).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "capture/own_window_cover.h"
#include "capture/rgb_image.h"
#include "capture/scan_zone.h"

namespace varnock::platform {
class WindowStackReader;
}

namespace varnock {

// A zone's picture with the program's own windows blanked out of it.
struct OwnWindowsBlanked {
  RgbImage picture;  // empty (0 x 0) when the zone is wholly covered: then nothing is grabbed
  OwnWindowCover cover;
};

class ScreenCapture {
 public:
  // Throws std::runtime_error with a message for the user when the screen cannot be grabbed
  // (no display, no screen, or a Wayland session, where other programs' pixels are off limits).
  ScreenCapture();

  // The rectangle enclosing every monitor first, then one entry per monitor, in physical pixels.
  std::vector<CaptureRegion> monitors() const;

  // The zone's pixels at the moment of the call, exactly width x height. Throws std::runtime_error
  // for a side below 1, a rectangle not wholly on the monitors, or a failed grab.
  RgbImage capture_region(const ScanZone& zone) const;

  // Which pixels of each zone show one of the program's windows on top (see own_window_cover), from
  // one read of the window manager's stacking order, or the X tree's without one: a few round trips
  // to the X server, however many zones. `own_windows` are native window ids, e.g. those of
  // own_visible_window_ids(). Throws std::runtime_error when the display does not answer in time.
  // Outside X11 nothing is known of other windows and the covers are empty.
  std::vector<OwnWindowCover> own_window_covers(const std::vector<ScanZone>& zones,
                                                const std::vector<std::uint32_t>& own_windows) const;
  OwnWindowCover own_window_cover(const ScanZone& zone, const std::vector<std::uint32_t>& own_windows) const;

  // The zone's pixels with those of the program's own windows blanked (see blank_own_windows): one
  // grab, none when the zone is wholly covered. With window ids it reads the stacking order first;
  // a scan of several zones reads it once with own_window_covers and passes each zone its cover.
  // Throws like capture_region and own_window_covers.
  OwnWindowsBlanked capture_without_own_windows(const ScanZone& zone,
                                                const std::vector<std::uint32_t>& own_windows) const;
  OwnWindowsBlanked capture_without_own_windows(const ScanZone& zone, const OwnWindowCover& cover) const;

  // Captures the zone and saves it in the format the extension names (png, jpg, bmp, webp, ...),
  // creating missing parent folders. Returns the path; throws std::runtime_error on failure.
  std::filesystem::path capture_region_to_file(const ScanZone& zone,
                                               const std::filesystem::path& output) const;

 private:
  bool native_ = false;  // the platform's own copy of the screen serves this session
  std::shared_ptr<platform::WindowStackReader> stack_reader_;  // over Qt's X connection; null outside X11
};

// ScreenCapture::monitors() without a capture: the toolkit's screens, in physical pixels.
std::vector<CaptureRegion> desktop_monitors();

// The native ids of this process's visible top-level windows: main window, dialogs, popups, menus
// and tooltips alike.
std::vector<std::uint32_t> own_visible_window_ids();

}  // namespace varnock
