#pragma once

// Which pixels of a zone show one of the program's own windows, so that they are never read: the
// program must not take its own labels for players. Decided by the stacking order, so a game window
// raised above the program's window is read as usual.

#include <cstdint>
#include <vector>

#include "capture/rgb_image.h"
#include "capture/scan_zone.h"
#include "platform/window_list.h"

namespace varnock {

struct OwnWindowCover {
  std::vector<CaptureRegion> covered;  // disjoint rectangles, in zone pixels (0, 0 is the zone's corner)
  bool wholly_covered = false;         // nothing of the zone shows anything but the program's windows

  bool empty() const { return covered.empty(); }
  bool operator==(const OwnWindowCover&) const = default;
};

// A pixel of the zone is covered when the topmost viewable window of `stack` (bottom first) that
// contains it is one of `own_windows`, which name the program's windows by their own (client) ids or
// by the ids of the frames holding them. A zone without pixels has no cover.
OwnWindowCover own_window_cover(const CaptureRegion& zone, const std::vector<platform::StackedWindow>& stack,
                                const std::vector<std::uint32_t>& own_windows);

// Paints the covered pixels of a picture of the zone one flat colour: the commonest colour of the
// pixels left, so the blanked part merges into the feed's background and adds no edge that could be
// read as a letter; black when nothing is left. Rectangles reaching past the picture are clipped.
void blank_own_windows(RgbImage& image, const OwnWindowCover& cover);

}  // namespace varnock
