// The dashboard popup and the popup settings.

#include <QLabel>
#include <QPointer>
#include <QTimer>

#include "alerts/notification_mapping.h"
#include "app/dialogs/popup_settings_dialog.h"
#include "app/main_window.h"
#include "app/qt_text.h"

namespace varnock {

void MainWindow::show_dashboard_popup(const std::string& username, int confidence,
                                      const std::string& source_summary) {
  const NotificationSettings& current = notification_settings_;
  const std::string& channel = current.popup_channel;
  if (channel != "both" && channel != "dashboard") return;
  const bool bottom = current.popup_position == "bottom";
  QLabel* target = bottom ? dashboard_popup_bottom_ : dashboard_popup_top_;
  (bottom ? dashboard_popup_top_ : dashboard_popup_bottom_)->hide();
  target->setText(qtext(notification_message(username, confidence, source_summary, current.show_confidence)));
  target->setStyleSheet(qtext(_dashboard_popup_stylesheet(current)));
  target->show();
  // Each popup hides its label at its own time; a later popup on the same label is not protected.
  QTimer::singleShot(current.popup_duration_seconds.value() * 1000, target, [target] { target->hide(); });
}

void MainWindow::open_popup_settings() {
  PopupSettingsDialog dialog(settings_);
  if (dialog.exec() != QDialog::Accepted) return;
  if (!dialog.save_status().ok())
    show_status("Popup Notifications: " + qtext(dialog.save_status().message()));
  // The gate on the detection thread takes them with its next job; its cooldowns stay.
  notification_settings_ = _notification_settings_from_app_settings(settings_);
  show_dashboard_popup("TTV_Vellumcrow", notification_settings_.minimum_confidence, "Preview");
}

}  // namespace varnock
