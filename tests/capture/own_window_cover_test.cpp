/*
 * Checks own_window_cover and blank_own_windows on hand-made window stacks and pictures, with no
 * display opened. The cover tests spread the returned rectangles, and the expected ones, into
 * per-pixel counts, so the two may cut the same area differently and still agree, while an overlap
 * shows as a 2. Fixed cases pin down stacking, window ids and extreme coordinates, and a
 * randomised test then compares the result with a plain search from the top of the stack. The
 * blanking tests hand covers straight to the painter and compare pixels.
 */
#include "capture/own_window_cover.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

namespace varnock {
namespace {

using platform::StackedWindow;

// Which pixels of a width x height zone the cover names, counted: 2 would be a pixel named twice.
std::vector<int> raster(const OwnWindowCover& cover, int width, int height) {
  std::vector<int> counts(static_cast<std::size_t>(width * height), 0);
  // Rectangles count from the zone's top left corner, not the screen's.
  for (const CaptureRegion& r : cover.covered) {
    for (int y = r.top; y < r.top + r.height; ++y)
      for (int x = r.left; x < r.left + r.width; ++x) {
        // ADD_FAILURE marks the test failed but lets it run on, so the pixel must be skipped here
        // or the increment below would write outside the vector.
        if (x < 0 || y < 0 || x >= width || y >= height) {
          ADD_FAILURE() << "rectangle outside the zone";
          continue;
        }
        ++counts[static_cast<std::size_t>(y * width + x)];
      }
  }
  return counts;
}

// The flag passed as false has no effect, since raster reads only the rectangles.
std::vector<int> raster(const std::vector<CaptureRegion>& rectangles, int width, int height) {
  return raster(OwnWindowCover{rectangles, false}, width, height);
}

constexpr std::uint32_t kOwn = 7;        // the program's window, as its toolkit knows it
constexpr std::uint32_t kOwnFrame = 70;  // the window manager's frame around it
constexpr std::uint32_t kGame = 8;
constexpr std::uint32_t kOther = 9;

// Frame and client ids differ here, as under a window manager; the position and size are those of
// the frame, in screen coordinates.
StackedWindow own(int x, int y, int w, int h, bool viewable = true) {
  return {kOwnFrame, kOwn, x, y, w, h, viewable};
}
// An unframed window: both ids are the same.
StackedWindow game(int x, int y, int w, int h, bool viewable = true) {
  return {kGame, kGame, x, y, w, h, viewable};
}

TEST(OwnWindowCover, APixelIsCoveredWhenTheTopmostWindowShowingThereIsTheProgramsOwn) {
  const CaptureRegion zone{100, 100, 200, 100};
  // The stack is in screen coordinates and the covered rectangles are relative to the zone. With
  // the zone at (100, 100), an own window at (200, 50) sized 300x300 starts at column 100 and is
  // clipped to the zone's top and right edges, giving {100, 0, 100, 100}.
  struct Case {
    const char* what;
    std::vector<StackedWindow> stack;  // bottom first
    std::vector<CaptureRegion> covered;
    bool wholly;
  };
  // In the third case the game window at (250, 120), sized 20x30, leaves a hole over columns 150
  // to 169 and rows 20 to 49 of the zone, so the expected area is the strips left of, above, below
  // and right of it. In the fifth, neither window fills the zone alone, but they meet at column
  // 120 and together cover it wholly.
  const Case cases[] = {
      {"own window over the right half",
       {game(100, 100, 200, 100), own(200, 50, 300, 300)},
       {{100, 0, 100, 100}},
       false},
      {"game raised above the own window", {own(200, 50, 300, 300), game(100, 100, 200, 100)}, {}, false},
      {"game above a part of the own window",
       {own(200, 50, 300, 300), game(250, 120, 20, 30)},
       {{100, 0, 50, 100}, {150, 0, 20, 20}, {150, 50, 20, 50}, {170, 0, 30, 100}},
       false},
      {"own window around the whole zone", {own(0, 0, 1000, 1000)}, {{0, 0, 200, 100}}, true},
      {"two own windows sharing the zone",
       {own(100, 100, 120, 100), {71, 71, 220, 90, 300, 300, true}},
       {{0, 0, 120, 100}, {120, 0, 80, 100}},
       true},
      {"own window beside the zone", {own(300, 100, 50, 100)}, {}, false},
      {"own window hidden", {own(0, 0, 1000, 1000, false)}, {}, false},
      {"hidden game window above the own one",
       {own(0, 0, 1000, 1000), game(0, 0, 1000, 1000, false)},
       {{0, 0, 200, 100}},
       true},
      {"some other program's window on top",
       {own(0, 0, 1000, 1000), {kOther, kOther, 100, 100, 10, 10, true}},
       {{10, 0, 190, 10}, {0, 10, 200, 90}},
       false},
  };
  // 71 is the second own window of the shared-zone case.
  const std::vector<std::uint32_t> own_ids = {kOwn, 71};
  for (const Case& c : cases) {
    const OwnWindowCover cover = own_window_cover(zone, c.stack, own_ids);
    EXPECT_EQ(raster(cover, zone.width, zone.height), raster(c.covered, zone.width, zone.height)) << c.what;
    EXPECT_EQ(cover.wholly_covered, c.wholly) << c.what;
  }
}

TEST(OwnWindowCover, TheProgramsWindowIsKnownByItsOwnIdOrByItsFrames) {
  const CaptureRegion zone{0, 0, 10, 10};
  const std::vector<StackedWindow> stack = {own(0, 0, 10, 10)};
  for (const std::vector<std::uint32_t>& ids : {std::vector<std::uint32_t>{kOwn}, {kOwnFrame}}) {
    EXPECT_TRUE(own_window_cover(zone, stack, ids).wholly_covered) << ids.front();
  }
  // Neither an id absent from the stack nor an empty id list may match a window.
  EXPECT_TRUE(own_window_cover(zone, stack, {kGame}).empty());
  EXPECT_TRUE(own_window_cover(zone, stack, {}).empty());
}

TEST(OwnWindowCover, ZonesWithoutPixelsAndCoordinatesNearTheLimitsOfInt) {
  // This window spans the origin, so an empty cover below can only come from the zone having no
  // pixels.
  const std::vector<StackedWindow> everything = {own(INT_MIN / 2, INT_MIN / 2, INT_MAX, INT_MAX)};
  for (const CaptureRegion& empty_zone : {CaptureRegion{0, 0, 0, 10}, CaptureRegion{0, 0, 10, -5}}) {
    const OwnWindowCover cover = own_window_cover(empty_zone, everything, {kOwn});
    EXPECT_TRUE(cover.empty());
    EXPECT_FALSE(cover.wholly_covered);
  }
  // The zone's right and bottom edges land exactly on INT_MAX, while the window's lie far beyond
  // it, so adding position and size in int would overflow. The window starts 300 columns into the
  // zone and above its top, which leaves {300, 0, 300, 10}.
  const CaptureRegion far{INT_MAX - 600, INT_MAX - 10, 600, 10};
  const OwnWindowCover cover =
      own_window_cover(far, {own(INT_MAX - 300, INT_MAX - 100, INT_MAX, INT_MAX)}, {kOwn});
  EXPECT_EQ(raster(cover, 600, 10), raster({{300, 0, 300, 10}}, 600, 10));
}

// Random stacks of windows over a small zone against the rule taken pixel by pixel.
TEST(OwnWindowCover, AgreesPixelByPixelWithTheTopmostViewableWindowRule) {
  // A fixed seed repeats the same stacks on each run with a given standard library, so a reported
  // round number can be reproduced.
  std::mt19937 random(20240611);
  // Positions and sizes let windows miss the zone, straddle its edges or have no area at all; a
  // count of 0 gives an empty stack.
  std::uniform_int_distribution<int> place(-15, 45), size(0, 40), count(0, 9), coin(0, 3);
  const CaptureRegion zone{5, 3, 32, 24};
  for (int round = 0; round < 400; ++round) {
    std::vector<StackedWindow> stack;
    const int n = count(random);
    for (int i = 0; i < n; ++i) {
      const auto id = static_cast<std::uint32_t>(100 + i);
      // About one window in four is the program's own and one in four is hidden. Braced
      // initialisers are evaluated left to right, which keeps the order of the draws fixed.
      stack.push_back({id, coin(random) == 0 ? kOwn : id, place(random), place(random), size(random),
                       size(random), coin(random) != 0});
    }
    std::vector<int> expected(static_cast<std::size_t>(zone.width * zone.height), 0);
    bool all = true;
    for (int y = 0; y < zone.height; ++y)
      for (int x = 0; x < zone.width; ++x) {
        const int sx = zone.left + x, sy = zone.top + y;
        bool covered = false;
        // The stack is bottom first, so the search runs backwards. The first viewable window
        // holding the pixel settles it, even when it is not the program's own.
        for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
          if (!it->viewable || sx < it->x || sy < it->y || sx >= it->x + it->width ||
              sy >= it->y + it->height)
            continue;
          covered = it->client == kOwn;
          break;
        }
        expected[static_cast<std::size_t>(y * zone.width + x)] = covered ? 1 : 0;
        all = all && covered;
      }
    const OwnWindowCover cover = own_window_cover(zone, stack, {kOwn});
    ASSERT_EQ(raster(cover, zone.width, zone.height), expected) << "round " << round;
    ASSERT_EQ(cover.wholly_covered, all) << "round " << round;
  }
}

// A dark feed background with light "text" strokes on both halves.
RgbImage feed_picture(int width, int height) {
  RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 3))};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &image.pixels[static_cast<std::size_t>((y * width + x) * 3)];
      // Strokes take four pixels in five on one row in eight, so the background stays the
      // commonest colour in either half: 432 of the 480 left-half pixels of a 40x24 picture.
      const bool stroke = (y % 8 == 3) && (x % 5 != 0);
      p[0] = stroke ? 250 : 24;
      p[1] = stroke ? 250 : 28;
      p[2] = stroke ? 250 : 40;
    }
  return image;
}

std::vector<std::uint8_t> pixel(const RgbImage& image, int x, int y) {
  const auto* p = &image.pixels[static_cast<std::size_t>((y * image.width + x) * 3)];
  return {p[0], p[1], p[2]};
}

TEST(BlankOwnWindows, CoveredPixelsTakeTheCommonestColourLeftAndTheRestStays) {
  const RgbImage original = feed_picture(40, 24);
  RgbImage image = original;
  // The second rectangle reaches past the picture: only its part inside is painted.
  blank_own_windows(image, OwnWindowCover{{{20, 0, 20, 12}, {20, 12, 60, 60}}, false});
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      // The two rectangles meet at row 12 and together fill columns 20 to 39 down to the last row.
      if (x >= 20) {
        ASSERT_EQ(pixel(image, x, y), (std::vector<std::uint8_t>{24, 28, 40})) << x << "," << y;
      } else {
        ASSERT_EQ(pixel(image, x, y), pixel(original, x, y)) << x << "," << y;
      }
    }
}

TEST(BlankOwnWindows, AWhollyCoveredPictureTurnsBlackAndAnEmptyCoverChangesNothing) {
  RgbImage image = feed_picture(16, 16);
  // With every pixel covered there is no colour left to take, and the expected fill is zero bytes.
  blank_own_windows(image, OwnWindowCover{{{0, 0, 16, 16}}, true});
  EXPECT_EQ(image.pixels, std::vector<std::uint8_t>(16 * 16 * 3, 0));

  const RgbImage original = feed_picture(16, 16);
  // The picture is black by now, so it is restored before the empty cover is tried.
  image = original;
  blank_own_windows(image, OwnWindowCover{});
  EXPECT_EQ(image, original);
}

}  // namespace
}  // namespace varnock
