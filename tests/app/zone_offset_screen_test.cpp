// link: varnock_capture_screen
// A drawn zone must land where the user drew it when the primary screen is not at the origin of the
// virtual desktop: a second monitor on its left, as X11 desktops are often laid out. Xvfb cannot
// describe monitors, so this runs a private Xorg with the dummy driver and two RandR monitors.

#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/dialogs/zone_editor_dialog.h"
#include "app/zone_capture_check.h"
#include "support/feed_painter.h"
#include "support/private_display.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

// Left monitor 1024x768 at the origin, primary 1280x720 right of it at x = 1024.
constexpr int LEFT_WIDTH = 1024;

class OffsetPrimaryScreen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const test::TempDir work;
    static const test::PrivateDisplay display =
        test::PrivateDisplay::xorg_dummy(2304, 768, work.path().string());
    ASSERT_FALSE(display.name().empty())
        << "Xorg with the dummy driver did not start; see " << (work.path() / "xorg.log");
    const std::string xrandr = "DISPLAY=" + display.name() + " xrandr ";
    // The output goes to the primary monitor: the monitor that holds the primary output is the
    // one toolkits treat as primary.
    ASSERT_EQ(std::system((xrandr + "--setmonitor left 1024/271x768/203+0+0 none >/dev/null").c_str()), 0);
    ASSERT_EQ(
        std::system((xrandr + "--setmonitor '*right' 1280/339x720/190+1024+0 DUMMY0 >/dev/null").c_str()), 0);
    setenv("DISPLAY", display.name().c_str(), 1);
    test::qt_app();
  }
};

TEST_F(OffsetPrimaryScreen, ADrawnBoxCapturesThePixelsItWasDrawnOver) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  ASSERT_EQ(QGuiApplication::screens().size(), 2);
  ASSERT_EQ(screen->geometry(), QRect(LEFT_WIDTH, 0, 1280, 720)) << "the monitors were not laid out";

  // Different text on the left monitor at the same local place: a box that forgot the primary
  // screen's offset would capture this one instead.
  test::FeedWindow decoy("left feed", {"WrongScreen eliminated Decoy"}, QRect(60, 50, 300, 70),
                         test::kill_feed_style());
  test::FeedWindow feed("primary feed", {"PixelRogue eliminated Sn1perFox"},
                        QRect(LEFT_WIDTH + 60, 50, 300, 70), test::kill_feed_style());
  ASSERT_TRUE(test::show_and_wait(decoy));
  ASSERT_TRUE(test::show_and_wait(feed));

  auto [picture, placement] = ZoneEditorDialog::grab_primary_screen();
  EXPECT_EQ(picture.size(), QSize(1280, 720)) << "the editor shows the primary screen only";
  EXPECT_EQ(placement.origin, QPoint(LEFT_WIDTH, 0));

  const test::DrawnZone drawn = test::drag_zone_in_editor(picture, placement, QPoint(50, 40), QPoint(370, 130));
  ASSERT_TRUE(drawn.zone.has_value());
  EXPECT_EQ(drawn.zone->x, LEFT_WIDTH + 50);
  EXPECT_EQ(drawn.zone->y, 40);

  EXPECT_EQ(test::pixels_differing_from_capture(*drawn.zone, drawn.drawn_over), 0);
}

}  // namespace
}  // namespace varnock
