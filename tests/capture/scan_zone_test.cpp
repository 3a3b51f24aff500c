/*
 * Covers the zone model: which source kinds are accepted, how a zone becomes a capture rectangle,
 * and how a window is picked by title and turned into a zone. The title search gets a fixed window
 * list here, so the results don't depend on the desktop. Its result can feed zone_from_window,
 * which takes over the window's rectangle and refuses an unknown source kind by throwing.
 */
#include "capture/scan_zone.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace varnock {
namespace {

TEST(ScanZone, SourceKindsInTheirListedOrder) {
  const std::vector<std::string_view> expected = {"selected_region",       "window_title",
                                                  "obs_preview_window",    "capture_card_preview_window",
                                                  "ps_remote_play_window", "xbox_remote_play_window",
                                                  "entire_monitor"};
  EXPECT_EQ(std::vector<std::string_view>(SOURCE_TYPES.begin(), SOURCE_TYPES.end()), expected);
  for (std::string_view kind : SOURCE_TYPES) EXPECT_EQ(validate_source_type(kind), kind);
}

TEST(ScanZone, UnknownSourceKindsAreRefusedWithTheirName) {
  // Matching is exact: letter case, a space in place of an underscore and a trailing space each
  // make a kind unknown, and so does an empty string.
  for (const std::string bad : {"", "Selected_Region", "window title", "entire_monitor ", "screen"}) {
    try {
      validate_source_type(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Unsupported source type: " + bad);
    }
  }
}

TEST(ScanZone, CaptureRegionIsTheZoneRectangleEvenLeftOfThePrimaryMonitor) {
  // The last two members are left out, so the checks below also pin their defaults: enabled, and
  // scanned every 2 seconds. The negative origin must pass through without being clamped to 0.
  ScanZone zone{"kill_feed", "Apex Legends", "selected_region", -1280, -40, 600, 220};
  EXPECT_EQ(zone.as_capture_region(), (CaptureRegion{-1280, -40, 600, 220}));
  EXPECT_TRUE(zone.enabled);
  EXPECT_EQ(zone.scan_interval_seconds, 2.0);
}

TEST(ScanZone, WindowsAreFoundByAnyPartOfTheirTitleIgnoringCase) {
  // The order matters: "obs" occurs in the second and third titles, and the search must return the
  // earlier one.
  const std::vector<WindowInfo> windows = {
      {"Terminal", 0, 0, 800, 600},
      {"OBS 30.1 - Profile: Streams", 10, 10, 1280, 720},
      {"Obs Projector (Preview)", 20, 20, 960, 540},
      {"ÉCRAN DE JEU — Remote Play", 30, 30, 1920, 1080},
  };
  struct Case {
    std::string query;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"obs", "OBS 30.1 - Profile: Streams"},  // the first of two matches
      {"PROJECTOR", "Obs Projector (Preview)"},
      {"écran de", "ÉCRAN DE JEU — Remote Play"},  // beyond ASCII
      {"remote play", "ÉCRAN DE JEU — Remote Play"},
      {"", "Terminal"},  // an empty query matches the first window
      {"discord", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = find_window_by_title(c.query, windows);
    EXPECT_EQ(found ? std::optional<std::string>(found->title) : std::nullopt, c.title) << c.query;
  }
  EXPECT_FALSE(find_window_by_title("obs", {}));
}

TEST(ScanZone, ZoneFromWindowTakesTheRectangleOrBuildsNothing) {
  const WindowInfo window{"Remote Play", -300, 25, 1280, 720};
  const ScanZone zone = zone_from_window(window, "scoreboard", "Fortnite", "ps_remote_play_window", 3.5);
  EXPECT_EQ(zone,
            (ScanZone{"scoreboard", "Fortnite", "ps_remote_play_window", -300, 25, 1280, 720, true, 3.5}));
  // The interval is left out here, but the call must fail on the kind "remote_play", which is only
  // a part of the listed "ps_remote_play_window".
  EXPECT_THROW(zone_from_window(window, "scoreboard", "Fortnite", "remote_play"), std::invalid_argument);
}

}  // namespace
}  // namespace varnock
