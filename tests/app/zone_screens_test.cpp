// link: varnock_capture_screen
// A drawn zone must land where the user drew it: on a scaled screen the editor's picture and the
// capture must agree pixel for pixel.

#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <cstdlib>

#include "app/dialogs/zone_editor_dialog.h"
#include "capture/screen_capture.h"
#include "support/feed_painter.h"
#include "support/private_display.h"
#include "support/qt_app.h"

namespace varnock {
namespace {

class ScaledScreen : public ::testing::Test {
 protected:
  // A display of this process's own, with Qt scaling everything by two, set before Qt starts.
  static void SetUpTestSuite() {
    static const test::PrivateDisplay display("1600x900x24");
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("QT_SCALE_FACTOR", "2", 1);
    test::qt_app();
  }
};

TEST_F(ScaledScreen, ADrawnBoxCapturesThePixelsItWasDrawnOver) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  ASSERT_DOUBLE_EQ(screen->devicePixelRatio(), 2.0);

  // Logical 60,50 300x70 is physical 120,100 600x140.
  test::FeedWindow feed("scaled feed", {"PixelRogue eliminated Sn1perFox"}, QRect(60, 50, 300, 70),
                        test::kill_feed_style());
  ASSERT_TRUE(test::show_and_wait(feed));

  auto [picture, placement] = ZoneEditorDialog::grab_primary_screen();
  EXPECT_EQ(picture.size(), QSize(1600, 900)) << "the editor shows physical pixels";

  GameProfile profile;
  profile.game_name = "Apex Legends";
  profile.supported_scan_zones = {"kill_feed"};
  ZoneEditorDialog dialog(profile, "selected_region", picture, placement);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  QWidget* canvas = dialog.canvas();
  QTest::mousePress(canvas, Qt::LeftButton, {}, QPoint(130, 110));
  QTest::mouseMove(canvas, QPoint(700, 220));
  QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(700, 220));
  const std::optional<ScanZone> zone = dialog.zone();
  ASSERT_TRUE(zone.has_value());
  dialog.hide();
  QApplication::processEvents();

  const ScreenCapture capture;
  const QRect box = *dialog.canvas()->selected_rect();
  const QImage expected = picture.copy(box).convertToFormat(QImage::Format_RGB888);
  // The dialog covered the feed: wait (bounded) until the X server has repainted what was under it.
  int differing = -1;
  for (int attempt = 0; attempt < 50 && differing != 0; ++attempt) {
    if (attempt) QTest::qWait(100);
    const RgbImage captured = capture.capture_region(*zone);
    ASSERT_EQ(captured.width, expected.width());
    ASSERT_EQ(captured.height, expected.height());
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
  EXPECT_EQ(differing, 0);
}

}  // namespace
}  // namespace varnock
