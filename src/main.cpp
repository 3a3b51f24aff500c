// The launcher: the platform identity, the Qt application and its icon, then start-up.

#include <QApplication>
#include <QIcon>

#include "app/legal.h"
#include "app/main_window.h"
#include "app/qt_text.h"
#include "app/startup.h"
#include "platform/app_identity.h"
#include "platform/secret_store.h"
#include "recognition/ocr_engine.h"

int main(int argc, char** argv) {
  // Tesseract's OpenMP threads only obey a limit present when the process starts.
  varnock::ensure_single_threaded_ocr(argv);
  varnock::set_windows_app_identity();  // answers false off Windows; start-up goes on either way
  varnock::set_platform_app_identity();
  QApplication app(argc, argv);
  QApplication::setApplicationName("Varnock");
  QApplication::setApplicationVersion(
      QString::fromUtf8(varnock::APP_VERSION.data(), static_cast<qsizetype>(varnock::APP_VERSION.size())));
  const std::filesystem::path root = varnock::app_root();
  if (const auto icon = varnock::app_icons(root).app_icon(); !icon.empty())
    QApplication::setWindowIcon(QIcon(varnock::qpath(icon)));
  const auto secrets = varnock::make_platform_secret_store();
  return varnock::start_varnock(app, *secrets, root);
}
