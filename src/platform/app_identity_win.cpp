#include <windows.h>
// after windows.h, which it needs
#include <shobjidl.h>

#include <string>

#include "platform/app_identity.h"

namespace varnock {

bool set_windows_app_identity(std::string_view app_id) {
  if (app_id.empty()) return false;
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, app_id.data(),
                                       static_cast<int>(app_id.size()), nullptr, 0);
  if (size <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, app_id.data(), static_cast<int>(app_id.size()),
                      wide.data(), size);
  return SUCCEEDED(SetCurrentProcessExplicitAppUserModelID(wide.c_str()));
}

// The shell groups the taskbar buttons and attributes the notification area's toasts by this identity.
void set_platform_app_identity() {
  set_windows_app_identity(APP_ID);
}

}  // namespace varnock
