#pragma once

// Helpers of the tests that run the detection pipeline without a window.

#include <QStringList>

#include "alerts/notification_mapping.h"
#include "detection/detection_pipeline.h"
#include "storage/json_text.h"

namespace varnock::test {

// A GUI application on Qt's offscreen platform: enough to paint pictures, no X server needed.
void offscreen_gui();

// One captured zone showing the feed lines in white on a dark panel, 640 x 140 pixels.
ZoneFrame feed_frame(RowId zone_id, const std::string& zone_name, const QStringList& lines);

// The default settings with some values changed. Inline, so the support library itself needs
// nothing of storage or alerts.
inline PipelineSettings pipeline_settings(const ordered_json& overrides = ordered_json::object()) {
  ordered_json values = SettingsReader::DEFAULTS;
  for (const auto& [key, value] : overrides.items()) values[key] = value;
  PipelineSettings settings;
  settings.values = SettingsSnapshot(values);
  settings.notifications = _notification_settings_from_app_settings(settings.values);
  return settings;
}

}  // namespace varnock::test
