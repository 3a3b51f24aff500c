// link: varnock_recognition_ocr
// The program's own windows over a real kill-feed window on a private X server, with and without a
// window manager: what shows of them in a zone is blanked before reading, what shows of the feed is not.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QPainter>
#include <QProcess>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <type_traits>

#include "capture/own_window_cover.h"
#include "capture/screen_capture.h"
#include "platform/window_list.h"
#include "recognition/normalizer.h"
#include "recognition/ocr_engine.h"
#include "recognition/parser.h"
#include "support/feed_painter.h"
#include "support/private_display.h"
#include "support/qt_app.h"

namespace varnock {
namespace {

const QRect kZone(200, 200, 600, 220);
// Feed text in the zone's left half only; the program's window covers the right half.
const QStringList kFeed = {QStringLiteral("PixelRogue eliminated"), QStringLiteral("NightOwl downed"),
                           QStringLiteral("ShadowFox77 eliminated")};
const std::vector<const char*> kFeedTags = {"PixelRogue", "NightOwl", "ShadowFox77"};
const QStringList kOwnLines = {QStringLiteral("Varnock Desktop Scanner"),
                               QStringLiteral("Fortnite gamer-tag detection")};
const std::vector<const char*> kOwnWords = {"Varnock",  "Desktop",   "Scanner",
                                            "Fortnite", "gamer-tag", "detection"};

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

ScanZone zone_of(const QRect& r) {
  return ScanZone{"kill_feed", "g", "selected_region", r.x(), r.y(), r.width(), r.height()};
}

// A window standing for the program's main window: decorated by a window manager, showing its words.
class OwnWindow : public QWidget {
 public:
  explicit OwnWindow(const QRect& geometry)
      : picture_(test::paint_feed(kOwnLines, geometry.size(), test::light_style())) {
    setWindowTitle(QStringLiteral("Varnock"));
    setGeometry(geometry);
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, picture_); }

 private:
  QImage picture_;
};

std::set<std::string> tag_keys(const RgbImage& picture, OCREngine& engine) {
  const OCRResult text =
      engine.ocr_image(ImageView{picture.pixels.data(), picture.width, picture.height, 3, 0});
  EXPECT_FALSE(text.error) << *text.error;
  std::set<std::string> keys;
  for (const ParsedName& name : parse_text(text.raw_text)) keys.insert(name.comparison_key);
  return keys;
}

std::uint32_t id_of(const QWidget& window) {
  return static_cast<std::uint32_t>(window.winId());
}

// Where a top-level window shows, frame included, asked of the X server itself: the toolkit learns
// of a frame added after the window was shown only later.
QRect on_screen(const QWidget& window) {
  xcb_connection_t* c = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
  auto reply = [](auto* r) {
    return std::unique_ptr<std::remove_pointer_t<decltype(r)>, decltype(&std::free)>(r, &std::free);
  };
  xcb_window_t w = id_of(window);
  for (int depth = 0; depth < 8; ++depth) {
    const auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!tree || tree->parent == tree->root) break;
    w = tree->parent;
  }
  const auto g = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
  if (!g) return {};
  return QRect(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
}

class OwnWindowBlanking : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    static const test::PrivateDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.name().c_str(), 1);
    test::qt_app();
  }

  void SetUp() override {
    ASSERT_TRUE(test::show_and_wait(feed_));
    ASSERT_TRUE(test::show_and_wait(own_));
    if (!GetParam()) return;
    // Started after the windows are up, the manager takes both over; a window mapped while it is
    // still starting may be left unmapped for the toolkit.
    window_manager_.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    ASSERT_TRUE(window_manager_.waitForStarted());
    platform::WindowStackReader reader(
        qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const auto stack = reader.read();
          if (!stack || stack->source != platform::StackingSource::window_manager) return false;
          int framed = 0;
          for (const platform::StackedWindow& w : stack->windows)
            if (w.viewable && w.window != w.client && (w.client == id_of(own_) || w.client == id_of(feed_)))
              ++framed;
          return framed == 2 && feed_.windowHandle()->isExposed() && own_.windowHandle()->isExposed();
        },
        10000))
        << "openbox did not take the windows over";
  }

  void TearDown() override {
    own_.hide();
    feed_.hide();
    if (window_manager_.state() != QProcess::NotRunning) {
      window_manager_.terminate();
      window_manager_.waitForFinished(5000);
    }
  }

  // Asks for the window on top; under a window manager that is a request, so callers wait for it.
  static void raise(QWidget& window) {
    window.raise();
    window.activateWindow();
    QApplication::processEvents();
  }

  const test::FeedStyle style_ = test::kill_feed_style();
  test::FeedWindow feed_{QStringLiteral("Kill Feed"), kFeed, kZone, style_};
  OwnWindow own_{QRect(kZone.x() + 300, kZone.y() + 40, 520, 360)};
  QProcess window_manager_;
  const ScreenCapture capture_;
};

TEST_P(OwnWindowBlanking, WithTheOwnWindowOnTopItsPartIsBlankedAndTheFeedBesideItIsRead) {
  raise(own_);
  const ScanZone zone = zone_of(kZone);
  const RgbImage feed_picture = rgb_of(test::paint_feed(kFeed, kZone.size(), style_));
  // Frame included: the window manager's title bar carries the program's name too.
  auto expected_cover = [&] {
    const QRect covered = on_screen(own_).intersected(kZone).translated(-kZone.topLeft());
    return OwnWindowCover{{{covered.x(), covered.y(), covered.width(), covered.height()}}, false};
  };

  // The blanked part takes the feed's background, the commonest colour left; the rest is the feed.
  const std::uint8_t background[] = {static_cast<std::uint8_t>(style_.background.red()),
                                     static_cast<std::uint8_t>(style_.background.green()),
                                     static_cast<std::uint8_t>(style_.background.blue())};
  OwnWindowsBlanked blanked;
  auto matches = [&] {
    blanked = capture_.capture_without_own_windows(zone, {id_of(own_)});
    if (blanked.cover != expected_cover()) return false;
    const QRect frame = on_screen(own_);
    for (int y = 0; y < zone.height; ++y)
      for (int x = 0; x < zone.width; ++x) {
        const std::size_t i = static_cast<std::size_t>((y * zone.width + x) * 3);
        const bool covered = frame.contains(kZone.x() + x, kZone.y() + y);
        if (std::memcmp(&blanked.picture.pixels[i], covered ? background : &feed_picture.pixels[i], 3) != 0)
          return false;
      }
    return true;
  };
  ASSERT_TRUE(QTest::qWaitFor(matches, 10000))
      << "cover " << ::testing::PrintToString(blanked.cover.covered.size()) << " rectangles, own window at "
      << on_screen(own_).x() << "," << on_screen(own_).y();
  EXPECT_FALSE(blanked.cover.wholly_covered);
  if (GetParam()) {
    EXPECT_GT(on_screen(own_).height(), own_.height()) << "no title bar";
  }

  OCREngine engine;
  const std::set<std::string> keys = tag_keys(blanked.picture, engine);
  for (const char* tag : kFeedTags) EXPECT_EQ(keys.count(comparison_key_for(tag)), 1U) << tag;
  for (const std::string& key : keys) {
    for (const char* word : kOwnWords)
      EXPECT_EQ(key.find(comparison_key_for(word)), std::string::npos) << key << " holds " << word;
  }
  // The same zone unblanked: the window's words come out as names, the fault the blanking prevents.
  std::set<std::string> window_names = tag_keys(capture_.capture_region(zone), engine);
  for (const std::string& key : keys) window_names.erase(key);
  EXPECT_FALSE(window_names.empty());
}

TEST_P(OwnWindowBlanking, AFeedRaisedAboveTheOwnWindowIsReadWhole) {
  raise(own_);
  raise(feed_);
  const ScanZone zone = zone_of(kZone);
  const RgbImage feed_picture = rgb_of(test::paint_feed(kFeed, kZone.size(), style_));
  OwnWindowsBlanked blanked;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        blanked = capture_.capture_without_own_windows(zone, {id_of(own_)});
        return blanked.cover.empty() && blanked.picture == feed_picture;
      },
      10000))
      << blanked.cover.covered.size() << " rectangles blanked";
}

TEST_P(OwnWindowBlanking, AZoneWhollyUnderTheOwnWindowIsReportedAndNotGrabbed) {
  raise(own_);
  const QRect inside(own_.geometry().x() + 20, own_.geometry().y() + 20, 200, 100);
  const std::vector<ScanZone> zones = {zone_of(kZone), zone_of(inside)};
  // One stacking read for all the zones of a scan.
  std::vector<OwnWindowCover> covers;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        covers = capture_.own_window_covers(zones, {id_of(own_)});
        return covers.size() == 2 && covers[1].wholly_covered;
      },
      10000));
  EXPECT_FALSE(covers[0].wholly_covered);
  EXPECT_FALSE(covers[0].empty());
  const OwnWindowsBlanked blanked = capture_.capture_without_own_windows(zones[1], covers[1]);
  EXPECT_EQ(blanked.picture.width, 0);
  EXPECT_TRUE(blanked.picture.pixels.empty());
  // The same zone with the program's window gone is read as usual.
  own_.hide();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return capture_.own_window_cover(zones[1], {id_of(own_)}).empty(); }, 10000));
}

TEST_P(OwnWindowBlanking, TheProgramsVisibleTopLevelWindowsAreItsOwn) {
  std::vector<std::uint32_t> ids = own_visible_window_ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), id_of(own_)), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), id_of(feed_)), ids.end());
  feed_.hide();
  ids = own_visible_window_ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), id_of(own_)), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), id_of(feed_)), ids.end());
}

INSTANTIATE_TEST_SUITE_P(Stacking, OwnWindowBlanking, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "UnderOpenbox" : "WithoutWindowManager";
                         });

}  // namespace
}  // namespace varnock
