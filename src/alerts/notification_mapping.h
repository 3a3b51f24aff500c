#pragma once

// The notification settings as the settings store holds them, and the dashboard popup's style.

#include <string>

#include "alerts/notifications.h"

namespace varnock {

class SettingsReader;

// Reads the seventeen notifications.* keys with their defaults. Whole numbers are taken as read (a stored
// minimum confidence of 150 stays 150); channel, position, colours and duration are normalized.
NotificationSettings _notification_settings_from_app_settings(const SettingsReader& settings);

// The popup's style sheet on one line: configured background and text colours, a 2 px accent border with an
// 8 px accent bar on the left, rounded corners and heavy text; smaller padding and type when compact.
std::string _dashboard_popup_stylesheet(const NotificationSettings& settings);

}  // namespace varnock
