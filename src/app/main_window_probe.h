#pragma once

// The one way in for tests and benchmarks: the main window's widgets and parts by their names, and
// a wait for the detection thread. The program itself never uses it.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include "app/dialogs/zone_test_dialog.h"
#include "app/main_window.h"

namespace varnock {

class MainWindowProbe {
 public:
  explicit MainWindowProbe(MainWindow& window) : w_(window) {}

  QComboBox* game_combo() const { return w_.game_combo_; }
  QComboBox* mode_combo() const { return w_.mode_combo_; }
  QComboBox* source_combo() const { return w_.source_combo_; }
  QLineEdit* window_title() const { return w_.window_title_; }
  QSpinBox* interval_spin() const { return w_.interval_spin_; }
  QTableWidget* zone_table() const { return w_.zone_table_; }
  QPushButton* remove_zone_button() const { return w_.remove_zone_button_; }
  QPushButton* test_zone_button() const { return w_.test_zone_button_; }
  ZoneTestDialog* zone_test_dialog() const { return w_.zone_test_dialog_; }
  QPushButton* scan_button() const { return w_.scan_button_; }
  QPushButton* upload_button() const { return w_.upload_button_; }
  QPushButton* search_button() const { return w_.search_button_; }
  QLabel* live_badge() const { return w_.live_badge_; }
  QLineEdit* manual_name() const { return w_.manual_name_; }
  QLineEdit* manual_url() const { return w_.manual_url_; }
  QPlainTextEdit* raw_ocr() const { return w_.raw_ocr_; }
  QLabel* performance_label() const { return w_.performance_label_; }
  QTableWidget* dashboard() const { return w_.dashboard_; }
  QPushButton* history_button() const { return w_.history_button_; }
  Tray* tray() const { return w_.tray_; }
  platform::GlobalHotkey* hotkey() const { return w_.hotkey_; }
  QLabel* dashboard_popup_top() const { return w_.dashboard_popup_top_; }
  QLabel* dashboard_popup_bottom() const { return w_.dashboard_popup_bottom_; }

  QTimer& scan_timer() const { return w_.scan_timer_; }
  PerformanceMonitor& performance() const { return w_.performance_; }
  NotificationSettings& notification_settings() const { return w_.notification_settings_; }
  const std::optional<RowId>& current_match_id() const { return w_.current_match_id_; }
  DetectionWorker& worker() const { return *w_.worker_; }

  // Jobs handed to the detection thread whose answers the window has not shown yet.
  int jobs_in_flight() const { return w_.jobs_in_flight_; }

  // Runs the event loop until every job handed over has been answered and shown; false when
  // timeout_ms passed first.
  bool wait_idle(int timeout_ms = 60000) const {
    QDeadlineTimer deadline(timeout_ms);
    while (w_.jobs_in_flight_ > 0) {
      if (deadline.hasExpired()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      if (w_.jobs_in_flight_ > 0) QThread::msleep(2);
    }
    QCoreApplication::processEvents();
    return true;
  }

 private:
  MainWindow& w_;
};

}  // namespace varnock
