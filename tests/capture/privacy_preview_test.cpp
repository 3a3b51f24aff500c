/*
 * Checks the plain text that tells a user what a capture zone will read, and the warnings that
 * follow it. A ScanZone goes through scope_from_zone into a CaptureScope, and describe_scope
 * renders that scope. Whole strings are compared, so wording, line order and line breaks all
 * count. privacy_warnings is also called directly, on scopes whose risk flags are set by hand.
 */
#include "capture/privacy_preview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnock {
namespace {

// The last line has no newline: a description without warnings ends right here, and each expected
// warning block below therefore starts with its own line break.
const std::string kFixedLines =
    "Audio: not captured\n"
    "Microphone: not captured\n"
    "Camera: not captured\n"
    "Clipboard: not captured\n"
    "Raw screenshot storage: off by default";

TEST(PrivacyPreview, AZoneIsDescribedLineByLine) {
  const ScanZone zone{"kill_feed", "Apex Legends", "selected_region", 100, 100, 600, 220};
  const CaptureScope scope = scope_from_zone(zone);
  EXPECT_EQ(scope, (CaptureScope{"kill_feed", "Apex Legends", "selected_region", 100, 100, 600, 220}));
  EXPECT_EQ(describe_scope(scope),
            "Zone: kill_feed\n"
            "Game: Apex Legends\n"
            "Source: selected_region\n"
            "Pixels: x=100, y=100, width=600, height=220\n"
            "Total pixels visible to Varnock: 132000\n" +
                kFixedLines);
}

TEST(PrivacyPreview, WarningsFollowTheFixedLines) {
  struct Case {
    const char* what;
    ScanZone zone;
    std::string tail;
  };
  // Each tail starts after the three name lines. A side of zero or less must give a total of 0,
  // not a product: 300 by -20 would otherwise read as -6000.
  const Case cases[] = {
      {"whole monitor",
       {"lobby", "Valorant", "entire_monitor", 0, 0, 1920, 1080},
       "Pixels: x=0, y=0, width=1920, height=1080\n"
       "Total pixels visible to Varnock: 2073600\n" +
           kFixedLines +
           "\nWarnings:\n"
           "- Full-monitor capture is not recommended; select a smaller region or window."},
      {"zero width",
       {"feed", "Apex", "selected_region", 5, 6, 0, 50},
       "Pixels: x=5, y=6, width=0, height=50\n"
       "Total pixels visible to Varnock: 0\n" +
           kFixedLines + "\nWarnings:\n- Capture region has invalid dimensions."},
      {"whole monitor before bad size, negative numbers",
       {"feed", "Apex", "entire_monitor", -1920, -8, 300, -20},
       "Pixels: x=-1920, y=-8, width=300, height=-20\n"
       "Total pixels visible to Varnock: 0\n" +
           kFixedLines +
           "\nWarnings:\n"
           "- Full-monitor capture is not recommended; select a smaller region or window.\n"
           "- Capture region has invalid dimensions."},
  };
  for (const Case& c : cases) {
    const std::string text = describe_scope(scope_from_zone(c.zone));
    const std::string head =
        "Zone: " + c.zone.name + "\nGame: " + c.zone.game + "\nSource: " + c.zone.source_type + "\n";
    EXPECT_EQ(text, head + c.tail) << c.what;
  }
}

TEST(PrivacyPreview, EveryRiskIsNamedInOrder) {
  // The five flags are positional, and the second one, the microphone, starts false so that the
  // audio flag alone accounts for the audio warning. The width of -1 adds the size warning at the
  // end.
  CaptureScope scope{"feed", "Apex", "entire_monitor", 0, 0, -1, 10, true, false, true, true, true};
  EXPECT_EQ(privacy_warnings(scope),
            (std::vector<std::string>{
                "Full-monitor capture is not recommended; select a smaller region or window.",
                "Audio capture is prohibited for Varnock OCR scanning.",
                "Camera capture is prohibited for Varnock OCR scanning.",
                "Clipboard capture is prohibited.",
                "Raw screenshot storage must be disabled unless diagnostics are explicitly enabled.",
                "Capture region has invalid dimensions.",
            }));
  scope.captures_audio = false;
  scope.captures_microphone = true;  // the microphone alone raises the audio warning
  EXPECT_EQ(privacy_warnings(scope)[1], "Audio capture is prohibited for Varnock OCR scanning.");
  EXPECT_TRUE(privacy_warnings(CaptureScope{"f", "g", "window_title", 0, 0, 1, 1}).empty());
}

TEST(PrivacyPreview, HugeZonesCountWithoutOverflow) {
  // The product is 10,000,000,000 while a 32-bit int ends at 2,147,483,647, so the sides must be
  // widened before they are multiplied.
  const CaptureScope scope{"wall", "g", "selected_region", 0, 0, 100000, 100000};
  EXPECT_EQ(scope.pixel_count(), 10'000'000'000LL);
  EXPECT_NE(describe_scope(scope).find("Total pixels visible to Varnock: 10000000000\n"), std::string::npos);
}

}  // namespace
}  // namespace varnock
