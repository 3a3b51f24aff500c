#pragma once

// The platform's own copy of screen pixels beneath ScreenCapture: X11's GetImage on Linux, GDI on
// Windows. Qt's per-screen grab serves where neither applies.

#include <optional>

#include "capture/rgb_image.h"
#include "capture/scan_zone.h"

namespace varnock::screen_grab {

// Whether the native copy serves this session. Throws std::runtime_error when it should, but
// cannot reach the display. Needs the Qt GUI application on Linux.
bool available();

// Exactly the rectangle's pixels (physical pixels of the virtual screen), or nothing when the
// screen's pixel format is one the native copy does not read. Throws std::runtime_error when the
// copy fails.
std::optional<RgbImage> grab(const CaptureRegion& r);

}  // namespace varnock::screen_grab
