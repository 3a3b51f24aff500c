/*
 * Gives Qt the desktop file name as the application's identity; the Windows identity call ignores
 * its argument and answers false.
 */
#include "platform/app_identity.h"

#include <QGuiApplication>
#include <QString>

namespace varnock {

bool set_windows_app_identity(std::string_view app_id) {
  (void)app_id;
  return false;
}

void set_platform_app_identity() {
  QGuiApplication::setDesktopFileName(
      QString::fromUtf8(DESKTOP_FILE_NAME.data(), static_cast<qsizetype>(DESKTOP_FILE_NAME.size())));
}

}  // namespace varnock
