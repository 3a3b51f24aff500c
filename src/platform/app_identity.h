#pragma once

// How the desktop knows which application a window belongs to (taskbar grouping, notifications).

#include <string_view>

namespace varnock {

inline constexpr std::string_view APP_ID = "Varnock.Desktop.Scanner";
// The desktop file that names the application on freedesktop desktops.
inline constexpr std::string_view DESKTOP_FILE_NAME = "varnock";

// The Windows shell identity; answers false at once on any other system, and on any failure.
bool set_windows_app_identity(std::string_view app_id = APP_ID);

// The platform's own identity: on Linux the desktop file name, on Windows the application user model
// ID. Safe before the Qt application exists.
void set_platform_app_identity();

}  // namespace varnock
