#pragma once

// For the zone editor's screen tests: a box dragged in the editor over a picture of the screen, and
// how many pixels of the zone's capture differ from the part of the picture the box was drawn over.

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QTest>
#include <optional>

#include "app/dialogs/zone_editor_dialog.h"
#include "capture/screen_capture.h"
#include "storage/game_profiles.h"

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

struct DrawnZone {
  std::optional<ScanZone> zone;
  QImage drawn_over;  // the part of the editor's picture inside the box
};

// Drags a box with the mouse from `from` to `to` on the canvas of a zone editor showing `picture`,
// then closes the editor.
inline DrawnZone drag_zone_in_editor(const QImage& picture, const ScreenPlacement& placement, QPoint from,
                                     QPoint to) {
  GameProfile profile;
  profile.game_name = "Apex Legends";
  profile.supported_scan_zones = {"kill_feed"};
  ZoneEditorDialog dialog(profile, "selected_region", picture, placement);
  dialog.show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  QWidget* canvas = dialog.canvas();
  QTest::mousePress(canvas, Qt::LeftButton, {}, from);
  QTest::mouseMove(canvas, to);
  QTest::mouseRelease(canvas, Qt::LeftButton, {}, to);
  DrawnZone drawn;
  drawn.zone = dialog.zone();
  if (const auto box = dialog.canvas()->selected_rect()) drawn.drawn_over = picture.copy(*box);
  dialog.hide();
  QApplication::processEvents();
  return drawn;
}

}  // namespace varnock::test
