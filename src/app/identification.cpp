// Identification's last step on the window's side: a hit the gate let through becomes a desktop
// notification and/or the dashboard popup, as the channel asks.

#include <QPointer>

#include "app/main_window.h"

namespace varnock {

void MainWindow::present_hit(const MatchDecision& hit) {
  if (!hit.passed) return;
  if (!hit.desktop) {
    if (hit.popup) show_dashboard_popup(hit.player_name, hit.confidence, hit.source_summary);
    return;
  }
  // The notification service answers later; with the channel "both" the popup waits for its
  // answer and appears only when the notification was delivered.
  QPointer<MainWindow> self(this);
  send_desktop_notification_async(notifier_.get(), hit.title, hit.message, [self, hit](bool delivered) {
    if (self && !self->closing_ && delivered && hit.popup)
      self->show_dashboard_popup(hit.player_name, hit.confidence, hit.source_summary);
  });
}

}  // namespace varnock
