/*
 * Turns a scan zone into a record of what it exposes and puts that record into words. The record
 * is filled from the zone, checked by a list of independent tests, and printed with the findings
 * of those tests at the end.
 */
#include "capture/privacy_preview.h"

#include <algorithm>

namespace varnock {

std::int64_t CaptureScope::pixel_count() const {
  // Each side is raised to 0 before multiplying; otherwise -5 by -4 would count as 20 pixels.
  return static_cast<std::int64_t>(std::max(0, width)) * static_cast<std::int64_t>(std::max(0, height));
}

CaptureScope scope_from_zone(const ScanZone& zone) {
  // The capture flags keep their false defaults, so a scope built here can only draw the warnings
  // about the source type and the dimensions.
  CaptureScope scope;
  scope.zone_name = zone.name;
  scope.game_name = zone.game;
  scope.source_type = zone.source_type;
  scope.x = zone.x;
  scope.y = zone.y;
  scope.width = zone.width;
  scope.height = zone.height;
  return scope;
}

std::vector<std::string> privacy_warnings(const CaptureScope& scope) {
  // Each test adds its own line, so one scope can give several warnings, in the order of the
  // tests; audio and microphone share one. An empty list means that no test matched.
  std::vector<std::string> warnings;
  if (scope.source_type == "entire_monitor") {
    warnings.emplace_back("Full-monitor capture is not recommended; select a smaller region or window.");
  }
  if (scope.captures_audio || scope.captures_microphone) {
    warnings.emplace_back("Audio capture is prohibited for Varnock OCR scanning.");
  }
  if (scope.captures_camera) warnings.emplace_back("Camera capture is prohibited for Varnock OCR scanning.");
  if (scope.captures_clipboard) warnings.emplace_back("Clipboard capture is prohibited.");
  if (scope.stores_raw_screenshot) {
    warnings.emplace_back(
        "Raw screenshot storage must be disabled unless diagnostics are explicitly enabled.");
  }
  if (scope.width <= 0 || scope.height <= 0) warnings.emplace_back("Capture region has invalid dimensions.");
  return warnings;
}

std::string describe_scope(const CaptureScope& scope) {
  std::string text;
  text += "Zone: " + scope.zone_name + "\n";
  text += "Game: " + scope.game_name + "\n";
  text += "Source: " + scope.source_type + "\n";
  text += "Pixels: x=" + std::to_string(scope.x) + ", y=" + std::to_string(scope.y) +
          ", width=" + std::to_string(scope.width) + ", height=" + std::to_string(scope.height) + "\n";
  text += "Total pixels visible to Varnock: " + std::to_string(scope.pixel_count()) + "\n";
  text += "Audio: not captured\n";
  text += "Microphone: not captured\n";
  text += "Camera: not captured\n";
  text += "Clipboard: not captured\n";
  text += "Raw screenshot storage: off by default";
  const std::vector<std::string> warnings = privacy_warnings(scope);
  // The heading appears only with at least one warning, and either way the text ends without a
  // line break.
  if (!warnings.empty()) {
    text += "\nWarnings:";
    for (const std::string& warning : warnings) text += "\n- " + warning;
  }
  return text;
}

}  // namespace varnock
