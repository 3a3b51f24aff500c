// link: varnock_capture_screen
// A drawn zone must land where the user drew it: on a scaled screen the editor's picture and the
// capture must agree pixel for pixel.

#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <cstdlib>

#include "app/dialogs/zone_editor_dialog.h"
#include "app/zone_capture_check.h"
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

  const test::DrawnZone drawn = test::drag_zone_in_editor(picture, placement, QPoint(130, 110), QPoint(700, 220));
  ASSERT_TRUE(drawn.zone.has_value());

  EXPECT_EQ(test::pixels_differing_from_capture(*drawn.zone, drawn.drawn_over), 0);
}

}  // namespace
}  // namespace varnock
