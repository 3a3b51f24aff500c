#pragma once

// For the zone editor's screen tests: how many pixels of a zone's capture differ from the part of
// the editor's picture the box was drawn over.

#include <QColor>
#include <QImage>
#include <QTest>

#include "capture/screen_capture.h"

namespace varnock::test {

// The closed editor covered the screen: retries (bounded) until the X server has repainted what was
// under it. -1 when the capture's size differs from the picture's.
inline int pixels_differing_from_capture(const ScanZone& zone, const QImage& drawn_over) {
  const QImage expected = drawn_over.convertToFormat(QImage::Format_RGB888);
  const ScreenCapture capture;
  int differing = -1;
  for (int attempt = 0; attempt < 50 && differing != 0; ++attempt) {
    if (attempt) QTest::qWait(100);
    const RgbImage captured = capture.capture_region(zone);
    if (captured.width != expected.width() || captured.height != expected.height()) return -1;
    differing = 0;
    for (int y = 0; y < expected.height(); ++y)
      for (int x = 0; x < expected.width(); ++x) {
        const std::size_t i = (static_cast<std::size_t>(y) * captured.width + x) * 3;
        const QColor c = expected.pixelColor(x, y);
        if (captured.pixels[i] != c.red() || captured.pixels[i + 1] != c.green() ||
            captured.pixels[i + 2] != c.blue())
          ++differing;
      }
  }
  return differing;
}

}  // namespace varnock::test
