#pragma once

// Copies exactly the pixels of a zone's rectangle of the virtual desktop, and lists the monitors.
// Needs the Qt GUI application of the process (its display connection).

#include <filesystem>
#include <vector>

#include "capture/rgb_image.h"
#include "capture/scan_zone.h"

namespace varnock {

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

  // Captures the zone and saves it in the format the extension names (png, jpg, bmp, webp, ...),
  // creating missing parent folders. Returns the path; throws std::runtime_error on failure.
  std::filesystem::path capture_region_to_file(const ScanZone& zone,
                                               const std::filesystem::path& output) const;

 private:
  bool native_ = false;  // the platform's own copy of the screen serves this session
};

}  // namespace varnock
