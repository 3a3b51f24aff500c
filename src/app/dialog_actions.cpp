// The menu entries and buttons that open a dialog.

#include <QCoreApplication>
#include <QImage>
#include <exception>
#include <stdexcept>

#include "app/dialogs/privacy_preview_dialog.h"
#include "app/dialogs/settings_dialogs.h"
#include "app/legal.h"
#include "app/main_window.h"
#include "app/message_boxes.h"
#include "app/qt_text.h"
#include "app/update_checker.h"
#include "capture/screen_capture.h"
#include "recognition/second_reader.h"
#include "storage/utf8_path.h"

namespace varnock {

void MainWindow::open_api_settings() {
  {
    ApiSettingsDialog dialog(settings_);
    dialog.exec();
  }
  // Saved or cancelled, the look-ups start over with a new engine and HTTP session; one already
  // running finishes with the old.
  ++lookup_generation_;
}

void MainWindow::open_privacy_controls() {
  PrivacyDialog dialog(settings_, db_, [this] { refresh_dashboard(); });
  dialog.exec();
}

void MainWindow::open_privacy_preview() {
  std::vector<ScanZone> zones;
  try {
    zones = configured_scan_zones();
  } catch (const std::exception& e) {
    show_status("Privacy Preview: " + QString::fromUtf8(e.what()));
    return;
  }
  std::optional<QImage> picture;
  if (!zones.empty()) {
    // The same capture path as scanning, so the picture shows exactly the pixels OCR reads.
    try {
      const ScreenCapture grabber;
      // The program's own windows are blanked as a scan blanks them.
      const RgbImage pixels = grabber.capture_without_own_windows(zones.front(), own_window_ids()).picture;
      if (pixels.width <= 0 || pixels.height <= 0) throw std::runtime_error("wholly covered");
      QImage image(pixels.pixels.data(), pixels.width, pixels.height,
                   static_cast<qsizetype>(pixels.width) * 3, QImage::Format_RGB888);
      picture = image.copy();
    } catch (const std::exception&) {
      // No picture: the descriptions alone still say what each zone exposes.
    }
  }
  PrivacyPreviewDialog dialog(zones, picture,
                              qtext(readers_in_use(path_from_utf8(QCoreApplication::applicationDirPath().toStdString()))));
  dialog.exec();
}

void MainWindow::check_updates() {
  const UpdateInfo info =
      check_for_update(std::string(APP_VERSION), DEFAULT_UPDATE_FEED(options_.root).string());
  QString text;
  if (!info.error.empty())
    text = "Update check unavailable: " + qtext(info.error);
  else if (info.update_available)
    text = "Varnock " + qtext(info.latest_version) + " is available.\n\n" + qtext(info.release_notes) +
           "\n\n" + qtext(info.download_url);
  else
    text = "Varnock is up to date (" + qtext(info.current_version) + ").";
  MessageBoxes::information(this, "Updates", text);
}

}  // namespace varnock
