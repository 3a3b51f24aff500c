/*
 * Works out which parts of a screen zone show the program's own windows and paints those parts
 * over in a captured picture. The first step walks the window stack from the top and cuts the zone
 * into rectangles, giving each piece to the first viewable window that reaches it. The second step
 * takes the pieces held by own windows, finds the commonest colour outside them and fills them
 * with it. The rectangles count from the zone's corner, so the picture has to be one of the same
 * zone.
 */
#include "capture/own_window_cover.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace varnock {

namespace {

// Half-open rectangle; 64-bit so that zones and windows near the ends of int add up safely.
struct Box {
  std::int64_t left, top, right, bottom;

  bool empty() const { return left >= right || top >= bottom; }
  std::int64_t area() const { return empty() ? 0 : (right - left) * (bottom - top); }
};

// Boxes that do not meet come out with equal or reversed edges: spans 0..10 and 20..30 give left
// 20 and right 10. Test empty() before using the result.
Box intersection(const Box& a, const Box& b) {
  return Box{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
             std::min(a.bottom, b.bottom)};
}

// The parts of `a` outside `hole` (which lies inside it): up to four bands.
void add_remainder(const Box& a, const Box& hole, std::vector<Box>& out) {
  // Above and below take the full width, left and right only the hole's height, so no two bands
  // overlap. A 100x100 part with a hole at 20..60 both ways gives 100x20, 100x40, 20x40 and 40x40:
  // 8400 pixels, which is 10000 less the hole's 1600.
  const Box bands[] = {
      {a.left, a.top, a.right, hole.top},            // above
      {a.left, hole.bottom, a.right, a.bottom},      // below
      {a.left, hole.top, hole.left, hole.bottom},    // left
      {hole.right, hole.top, a.right, hole.bottom},  // right
  };
  for (const Box& band : bands)
    if (!band.empty()) out.push_back(band);
}

bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

OwnWindowCover own_window_cover(const CaptureRegion& zone, const std::vector<platform::StackedWindow>& stack,
                                const std::vector<std::uint32_t>& own_windows) {
  OwnWindowCover cover;
  const Box whole{zone.left, zone.top, static_cast<std::int64_t>(zone.left) + zone.width,
                  static_cast<std::int64_t>(zone.top) + zone.height};
  if (whole.empty()) return cover;

  // Top down: each window claims the parts of the zone that no window above it has claimed.
  std::vector<Box> unclaimed{whole};
  std::vector<Box> next;
  std::int64_t covered_area = 0;
  for (auto it = stack.rbegin(); it != stack.rend() && !unclaimed.empty(); ++it) {
    if (!it->viewable) continue;
    const Box window{it->x, it->y, static_cast<std::int64_t>(it->x) + it->width,
                     static_cast<std::int64_t>(it->y) + it->height};
    if (window.empty()) continue;
    const bool own = contains(own_windows, it->client) || contains(own_windows, it->window);
    next.clear();
    for (const Box& part : unclaimed) {
      const Box hit = intersection(part, window);
      if (hit.empty()) {
        next.push_back(part);
        continue;
      }
      // A foreign window takes its piece without a record, and that is what hides an own window
      // lying beneath it.
      if (own) {
        // The hit lies inside the zone, so its offsets and sizes never exceed the zone's own int
        // width and height and the casts lose nothing.
        cover.covered.push_back(
            CaptureRegion{static_cast<int>(hit.left - whole.left), static_cast<int>(hit.top - whole.top),
                          static_cast<int>(hit.right - hit.left), static_cast<int>(hit.bottom - hit.top)});
        covered_area += hit.area();
      }
      add_remainder(part, hit, next);
    }
    unclaimed.swap(next);
  }
  // The recorded pieces are disjoint, so no pixel is counted twice and equal areas mean that own
  // windows fill the zone.
  cover.wholly_covered = covered_area == whole.area();
  return cover;
}

void blank_own_windows(RgbImage& image, const OwnWindowCover& cover) {
  if (cover.covered.empty() || image.width <= 0 || image.height <= 0) return;
  const auto width = static_cast<std::size_t>(image.width);
  const auto height = static_cast<std::size_t>(image.height);
  if (image.pixels.size() < width * height * 3) return;

  std::vector<Box> boxes;
  // One mark per pixel keeps the covered pixels out of the colour count.
  std::vector<std::uint8_t> blanked(width * height, 0);
  for (const CaptureRegion& r : cover.covered) {
    const Box b = intersection(Box{r.left, r.top, static_cast<std::int64_t>(r.left) + r.width,
                                   static_cast<std::int64_t>(r.top) + r.height},
                               Box{0, 0, image.width, image.height});
    if (b.empty()) continue;
    boxes.push_back(b);
    for (std::int64_t y = b.top; y < b.bottom; ++y)
      std::fill_n(blanked.begin() + static_cast<std::ptrdiff_t>(y * image.width + b.left), b.right - b.left,
                  1);
  }

  // The commonest colour left, counted in 5-bit steps per channel and then averaged inside its step,
  // so that a gradient or noise in the background still gives its own tone.
  auto bin_of = [](const std::uint8_t* p) { return (p[0] >> 3) << 10 | (p[1] >> 3) << 5 | (p[2] >> 3); };
  // One counter per 15-bit bin: the colour (200, 100, 50) becomes steps 25, 12 and 6 and lands in
  // bin 25 * 1024 + 12 * 32 + 6 = 25990.
  std::vector<std::uint32_t> counts(1 << 15, 0);
  const std::uint8_t* pixels = image.pixels.data();
  for (std::size_t i = 0; i < width * height; ++i)
    if (!blanked[i]) ++counts[static_cast<std::size_t>(bin_of(pixels + 3 * i))];
  // On a tie the lowest bin wins, so the same picture gives the same colour each time.
  const auto commonest = std::max_element(counts.begin(), counts.end());
  std::array<std::uint8_t, 3> colour{0, 0, 0};
  if (*commonest > 0) {
    const int bin = static_cast<int>(commonest - counts.begin());
    std::array<std::uint64_t, 3> sums{0, 0, 0};
    for (std::size_t i = 0; i < width * height; ++i) {
      if (blanked[i] || bin_of(pixels + 3 * i) != bin) continue;
      for (int c = 0; c < 3; ++c)
        sums[static_cast<std::size_t>(c)] += pixels[3 * i + static_cast<std::size_t>(c)];
    }
    // Adding half the count rounds to the nearest value: a sum of 605 over 3 pixels gives 606 / 3
    // = 202.
    for (std::size_t c = 0; c < 3; ++c)
      colour[c] = static_cast<std::uint8_t>((sums[c] + *commonest / 2) / *commonest);
  }

  for (const Box& b : boxes) {
    for (std::int64_t y = b.top; y < b.bottom; ++y) {
      std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y * image.width + b.left) * 3;
      for (std::int64_t x = b.left; x < b.right; ++x, row += 3) std::copy(colour.begin(), colour.end(), row);
    }
  }
}

}  // namespace varnock
