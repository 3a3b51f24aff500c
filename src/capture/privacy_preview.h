#pragma once

// What one zone lets the program see, in plain words.

#include <cstdint>
#include <string>
#include <vector>

#include "capture/scan_zone.h"

namespace varnock {

struct CaptureScope {
  std::string zone_name;
  std::string game_name;
  std::string source_type;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool captures_audio = false;
  bool captures_microphone = false;
  bool captures_camera = false;
  bool captures_clipboard = false;
  bool stores_raw_screenshot = false;

  // A zone with a zero or negative side exposes nothing. 64 bits: a huge zone must not overflow.
  std::int64_t pixel_count() const;
  bool operator==(const CaptureScope&) const = default;
};

// The zone's name, game, source and rectangle; the program captures pixels only, so every flag is off.
CaptureScope scope_from_zone(const ScanZone& zone);
std::vector<std::string> privacy_warnings(const CaptureScope& scope);
std::string describe_scope(const CaptureScope& scope);

}  // namespace varnock
