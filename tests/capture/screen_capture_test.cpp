// link: varnock_recognition_ocr
#include "capture/screen_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QString>
#include <QTest>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include "capture/scan_zone.h"
#include "recognition/normalizer.h"
#include "recognition/ocr_engine.h"
#include "recognition/parser.h"
#include "support/feed_painter.h"
#include "support/private_display.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

// Both the place where the feed window is opened and the rectangle the capture must report, so
// window position and captured pixels are checked against the same numbers.
const QRect kFeedGeometry(1180, 760, 600, 220);

// Action words that are no ignore words by default; a game profile lists them.
const std::vector<std::string> kProfileIgnoreWords = {"down", "revived"};

const QStringList kFeed = {
    QStringLiteral("PixelRogue eliminated VellumTundra6"),
    QStringLiteral("Echo_Viper89 knocked down NightOwl"),
    QStringLiteral("BrassMaple revived ShadowFox77"),
};

// Gives a Qt picture the same tightly packed layout as a capture, so the two can be compared byte
// for byte. QImage pads each row to a multiple of four bytes: a row 37 pixels wide holds 111 bytes
// of colour but takes 112. Copying the whole buffer at once would shift the rows after the first,
// hence one copy per row.
RgbImage rgb_of(const QImage& picture) {
  const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
  RgbImage out{rgb.width(), rgb.height(),
               std::vector<std::uint8_t>(static_cast<std::size_t>(rgb.width()) * rgb.height() * 3)};
  for (int y = 0; y < rgb.height(); ++y) {
    std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * rgb.width() * 3, rgb.constScanLine(y),
                static_cast<std::size_t>(rgb.width()) * 3);
  }
  return out;
}

// The process id keeps the title unique when several test processes run at once, and the dash
// outside ASCII checks that the title survives the window list as UTF-8.
std::string title_for_this_process() {
  return "Varnock Capture Test " + std::to_string(getpid()) + " \xe2\x80\x94 Kill Feed";
}

// Declared first so it runs before any test of this process has created the GUI application.
TEST(ScreenCaptureWithoutDisplay, ConstructionFailsWithAMessageForTheUser) {
  if (qGuiApp != nullptr) GTEST_SKIP() << "the GUI application already exists in this process";
  try {
    const ScreenCapture capture;
    ADD_FAILURE() << "constructed without a display";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Screen capture needs a desktop session, and none is open.");
  }
}

class ScreenCaptureTest : public ::testing::Test {
 protected:
  // A display of this process's own: on the shared session display a window of a test running in
  // parallel could cover the feed between painting and capturing.
  static void SetUpTestSuite() {
    // Static, so the display stays up until the process ends and serves every test of the suite.
    // DISPLAY has to be set before qt_app(), because Qt reads it when the application object
    // connects to the display.
    static const test::PrivateDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.name().c_str(), 1);
    test::qt_app();
  }
};

TEST_F(ScreenCaptureTest, MonitorsStartWithTheRectangleAroundAllOfThem) {
  const ScreenCapture capture;
  const std::vector<CaptureRegion> monitors = capture.monitors();
  // Even a single monitor gives two entries: the surrounding rectangle first, then the monitor
  // itself.
  ASSERT_GE(monitors.size(), 2U);
  int left = monitors[1].left, top = monitors[1].top, right = left + monitors[1].width,
      bottom = top + monitors[1].height;
  // Entry 0 is the value under test and stays out of the calculation. With monitors at x 0 to 1920
  // and x -1280 to 0, left becomes -1280, right 1920 and the expected width 3200.
  for (std::size_t i = 1; i < monitors.size(); ++i) {
    left = std::min(left, monitors[i].left);
    top = std::min(top, monitors[i].top);
    right = std::max(right, monitors[i].left + monitors[i].width);
    bottom = std::max(bottom, monitors[i].top + monitors[i].height);
  }
  EXPECT_EQ(monitors[0], (CaptureRegion{left, top, right - left, bottom - top}));
}

TEST_F(ScreenCaptureTest, AWindowShowingAKillFeedIsFoundCapturedReadAndParsed) {
  const test::FeedStyle style = test::kill_feed_style();
  const QString title = QString::fromStdString(title_for_this_process());
  test::FeedWindow window(title, kFeed, kFeedGeometry, style);
  ASSERT_TRUE(test::show_and_wait(window));
  // Raised, and the pending events handled, before anything is captured: a capture takes what is
  // visible on the screen, so a window on top would end up in the picture.
  window.raise();
  QApplication::processEvents();

  // The live window list finds it by a part of its title, in any case.
  std::optional<WindowInfo> found;
  // The window list may lag behind the window itself, so the search is repeated with a 50 ms
  // pause, for about 2.5 seconds at most. qWait keeps Qt's event loop running meanwhile, which a
  // plain sleep would not.
  for (int attempt = 0; attempt < 50 && !found; ++attempt) {
    found = find_window_by_title("capture TEST " + std::to_string(getpid()));
    if (!found) QTest::qWait(50);
  }
  ASSERT_TRUE(found) << "window not listed";
  EXPECT_EQ(found->title, title.toStdString());
  const ScanZone zone = zone_from_window(*found, "kill_feed", "Apex Legends", "window_title");
  // The listed rectangle must be the painted area alone. A frame or title bar counted in would
  // shift the capture and break the pixel comparison below.
  EXPECT_EQ(zone.as_capture_region(), (CaptureRegion{kFeedGeometry.x(), kFeedGeometry.y(),
                                                     kFeedGeometry.width(), kFeedGeometry.height()}));

  const ScreenCapture capture;
  const RgbImage shot = capture.capture_region(zone);
  ASSERT_EQ(shot.width, 600);
  ASSERT_EQ(shot.height, 220);
  // Exactly the pixels the window painted.
  EXPECT_TRUE(shot == rgb_of(test::paint_feed(kFeed, kFeedGeometry.size(), style)));

  OCREngine engine;
  // The view takes a bare pointer into shot, with 3 bytes per pixel, so shot has to outlive this
  // call.
  const OCRResult text = engine.ocr_image(ImageView{shot.pixels.data(), shot.width, shot.height, 3, 0});
  ASSERT_FALSE(text.error) << *text.error;
  // Sets drop order and repeats: the test asks which names were read, not in which sequence. Both
  // sides hold comparison keys instead of the raw spelling. An extra word taken for a name fails
  // the test just as a lost name does.
  std::set<std::string> keys;
  for (const ParsedName& name : parse_text(text.raw_text, kProfileIgnoreWords))
    keys.insert(name.comparison_key);
  std::set<std::string> expected;
  for (const char* tag :
       {"PixelRogue", "VellumTundra6", "Echo_Viper89", "NightOwl", "BrassMaple", "ShadowFox77"}) {
    expected.insert(comparison_key_for(tag));
  }
  EXPECT_EQ(keys, expected) << text.raw_text;
}

TEST_F(ScreenCaptureTest, ACaptureIsExactlyTheZoneSizeAnywhereOnTheScreen) {
  const ScreenCapture capture;
  const CaptureRegion all = capture.monitors()[0];
  // The zones touch the limits of the desktop: one pixel in the top left corner, a block that ends
  // exactly at the bottom right edge, and the whole area. The odd width of 37 also shows row
  // padding: 37 x 11 x 3 is 1221 bytes, while rows padded to four bytes would give 1232.
  const ScanZone zones[] = {
      {"corner", "g", "selected_region", all.left, all.top, 1, 1},
      {"edge", "g", "selected_region", all.left + all.width - 37, all.top + all.height - 11, 37, 11},
      {"whole", "g", "entire_monitor", all.left, all.top, all.width, all.height},
  };
  for (const ScanZone& zone : zones) {
    const RgbImage shot = capture.capture_region(zone);
    EXPECT_EQ(shot.width, zone.width) << zone.name;
    EXPECT_EQ(shot.height, zone.height) << zone.name;
    EXPECT_EQ(shot.pixels.size(), static_cast<std::size_t>(zone.width) * zone.height * 3) << zone.name;
  }
}

TEST_F(ScreenCaptureTest, RectanglesWithoutPixelsOrOffTheMonitorsFailPlainly) {
  const ScreenCapture capture;
  const CaptureRegion all = capture.monitors()[0];
  struct Case {
    const char* what;
    ScanZone zone;
    const char* message_part;
  };
  // A zone that is only partly on the screen is refused, not clipped: it starts 50 pixels before
  // the right edge and is 100 wide. In the last case 2147483000 + 1000 goes past the largest
  // 32-bit int, 2147483647, so the edge must be worked out in a wider type or it could wrap round
  // to a negative number and look valid.
  const Case cases[] = {
      {"zero width", {"z", "g", "selected_region", 10, 10, 0, 20}, "no pixels"},
      {"negative height", {"z", "g", "selected_region", 10, 10, 20, -3}, "no pixels"},
      {"partly off the right edge",
       {"z", "g", "selected_region", all.left + all.width - 50, 10, 100, 20},
       "outside"},
      {"wholly above", {"z", "g", "selected_region", all.left, all.top - 500, 100, 100}, "outside"},
      {"beyond any coordinate", {"z", "g", "selected_region", 2147483000, 0, 1000, 10}, "outside"},
  };
  for (const Case& c : cases) {
    try {
      capture.capture_region(c.zone);
      ADD_FAILURE() << c.what << ": captured";
    } catch (const std::runtime_error& e) {
      // Only the telling part of the message is compared, which leaves the rest of the wording
      // free to change.
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST_F(ScreenCaptureTest, CapturesAreSavedInTheFormatOfTheExtensionInNewFolders) {
  const ScreenCapture capture;
  test::FeedWindow window(QStringLiteral("Varnock save test"), {QStringLiteral("Ghost eliminated Wraith")},
                          QRect(1500, 100, 300, 60), test::light_style());
  ASSERT_TRUE(test::show_and_wait(window));
  window.raise();
  QApplication::processEvents();
  // The same rectangle as the window above, so the saved picture holds painted text and not an
  // empty background that would hide swapped rows or colours.
  const ScanZone zone{"feed", "g", "selected_region", 1500, 100, 300, 60};
  test::TempDir dir;
  // The first name lies in three folders that do not exist yet in the fresh temporary folder, so
  // saving has to create them. The second goes straight into it in another format.
  for (const char* name : {"a/b/c/shot.png", "shot.bmp"}) {
    const auto path = dir / name;
    EXPECT_EQ(capture.capture_region_to_file(zone, path), path);
    QImage saved(QString::fromStdString(path.string()));
    ASSERT_FALSE(saved.isNull()) << name;
    // The zone is captured a second time for this comparison, which works because the window stays
    // open and unchanged until the test ends.
    EXPECT_TRUE(rgb_of(saved) == capture.capture_region(zone)) << name;  // lossless formats: same pixels
  }
  // The format comes from the extension alone, so one that no image writer knows must end in an
  // exception and not in a file of some default format.
  EXPECT_THROW(capture.capture_region_to_file(zone, dir / "shot.unknown-format"), std::runtime_error);
}

}  // namespace
}  // namespace varnock
