#pragma once

// The main window: the owner of every long-lived part of the running program and the switchboard
// between the widgets and the work. Reading and identifying run on the detection thread
// (detection/); the window captures, hands the work over, and shows the answers. scan_pipeline.cpp,
// identification.cpp, dashboard.cpp, popup.cpp and zones.cpp define the operations named here.

#include <QImage>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "alerts/notifications.h"
#include "app/performance.h"
#include "capture/scan_zone.h"
#include "detection/detection_pipeline.h"
#include "detection/detection_worker.h"
#include "storage/database.h"
#include "storage/game_profiles.h"
#include "storage/settings.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTableWidgetItem;
class QVBoxLayout;

namespace varnock {

class DesktopNotifier;
class MainWindowProbe;
class ScreenCapture;
class Tray;
class ZoneTestDialog;
namespace platform {
class GlobalHotkey;
}

// Where the program's own files live: the directory of the executable when it holds assets/ (a
// build or a portable copy), else the share/varnock directory of an installed copy.
std::filesystem::path app_root();

// Where the game profiles and the verified directory are read and written: profiles/ under the
// application directory, except for an installed copy, whose share/ is not the user's to write:
// there a per-user directory, seeded with the shipped verified directory.
std::filesystem::path app_profiles_dir(const std::filesystem::path& root);

struct AppIcons {
  std::filesystem::path png;
  std::filesystem::path ico;
  // The ICO when it exists, else the PNG when it exists, else empty: decided once.
  std::filesystem::path app_icon() const;
};
AppIcons app_icons(const std::filesystem::path& root);

// The colour of a label's text on the dashboard; any other text gets the colour of "unknown".
QString _label_color(const QString& label);

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  struct Options {
    std::filesystem::path root = app_root();  // holds assets/ and desktop/
    std::filesystem::path profiles;           // empty: app_profiles_dir(root)
    // The desktop notification facility; null means the platform's own.
    std::shared_ptr<DesktopNotifier> notifier;
    // The lookup engine's clock and the stabilizers' clock; empty means the system clock.
    std::function<double()> wall_clock;
    // The native ids of the program's own visible windows, kept out of every zone; empty means
    // own_visible_window_ids(). Tests that paint a feed in a window of their own process say here
    // that the feed is not the program's.
    std::function<std::vector<std::uint32_t>()> own_windows;
    // Certificates the verification service is checked against instead of the system's (tests).
    std::string ca_file;
  };

  MainWindow(AppSettings& settings, VarnockDB& db, Options options);
  MainWindow(AppSettings& settings, VarnockDB& db) : MainWindow(settings, db, Options{}) {}
  ~MainWindow() override;

  // --- operations
  std::optional<GameProfile> current_profile() const;
  std::vector<ScanZone> configured_scan_zones() const;
  void start_match();

  // zones.cpp
  void draw_zone();
  void add_default_region();
  void refresh_zones();
  // The selected zone: removed after a Yes, or captured now and read off the window's thread.
  void remove_selected_zone();
  void test_selected_zone();
  std::optional<RowId> selected_zone_id() const;

  // scan_pipeline.cpp: each hands its work to the detection thread and returns at once; the
  // answer is shown when it arrives.
  void toggle_scan();
  void scan_enabled_zones();
  void upload_screenshot();
  void process_ocr_text(const std::string& raw_text, const std::string& source_zone, int ocr_confidence = 0);
  void manual_search();

  // identification.cpp: a hit the gate let through, shown as the channel asks.
  void present_hit(const MatchDecision& hit);

  // popup.cpp
  void show_dashboard_popup(const std::string& username, int confidence, const std::string& source_summary);
  void open_popup_settings();

  // dashboard.cpp
  void refresh_dashboard();
  std::optional<RowId> selected_player_id() const;
  void mark_selected_important();
  void ignore_selected_player();
  void delete_selected_player();
  void open_mode_policy();

  // dialogs
  void open_api_settings();
  void open_privacy_controls();
  void open_privacy_preview();
  void open_account_placeholder();
  void check_updates();

  void refresh_performance();

  // companion.cpp: tray, global key, history and export.
  void open_shortcuts();
  void open_player_history();
  void export_history();
  // Binds the global scan key; the problem for the status bar, or empty.
  QString bind_scan_key(const QString& combination);

  // The status bar's current message.
  QString status_text() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  friend class MainWindowProbe;

  void _build_masthead(QWidget* parent, QVBoxLayout* layout);
  void _build_ui();
  void _build_menus();
  void _build_companions();
  void set_live(bool live);
  void show_from_tray();
  void show_dashboard_menu(const QPoint& at);
  QWidget* _build_left_pane();
  QWidget* _build_right_pane();
  void show_status(const QString& message);
  // zones.cpp
  void _build_zone_table();
  void fit_zone_table_width();
  void update_zone_buttons();
  std::optional<ScanZoneRow> stored_zone(RowId zone_id) const;
  void on_zone_item_changed(QTableWidgetItem* item);
  void show_zone_test(const ZoneTestAnswer& answer);
  // The enabled zones of the selected game with their stored ids, in id order.
  std::vector<std::pair<RowId, ScanZone>> configured_scan_zones_with_ids() const;
  std::vector<std::uint32_t> own_window_ids() const;
  // Runs an action from a button, menu or timer; a failure of the database or the settings is shown
  // (status bar, or a box titled after the feature) instead of escaping into Qt, which would end the
  // program.
  void guarded(const QString& feature, const std::function<void()>& action);

  // scan_pipeline.cpp: the hand-over to the detection thread and the way back.
  void start_worker();
  DetectionContext detection_context() const;
  std::shared_ptr<const PipelineSettings> pipeline_settings() const;
  void post(DetectionWorker::Job job);
  void on_answer(PipelineAnswer answer);

  // --- owned components, in construction order
  AppSettings& settings_;
  VarnockDB& db_;
  Options options_;
  std::shared_ptr<DesktopNotifier> notifier_;
  std::filesystem::path profile_dir_;
  AppIcons icons_;
  // The popup's look and channel as the popup settings last saved them; the detection thread gets
  // a copy with every job for the gate.
  NotificationSettings notification_settings_;
  std::map<std::string, GameProfile> profiles_;
  std::optional<RowId> current_match_id_;
  std::unique_ptr<ScreenCapture> capture_;
  PerformanceMonitor performance_;
  QTimer scan_timer_;
  QTimer performance_timer_;
  std::unique_ptr<DetectionWorker> worker_;
  Tray* tray_ = nullptr;                     // owned by the window
  platform::GlobalHotkey* hotkey_ = nullptr;  // owned by the window; its grabs end with it
  // Bumped when the look-up settings were edited: the detection thread starts a fresh engine.
  std::uint64_t lookup_generation_ = 0;
  // Jobs handed over whose answers have not been shown yet, and whether one is a scan tick: a tick
  // is skipped, never queued, while the previous one is in flight.
  int jobs_in_flight_ = 0;
  bool scan_in_flight_ = false;
  // Counts starts of scanning, so a tick finishing after "Stop Scan" does not overwrite its message.
  std::uint64_t scan_session_ = 0;
  std::uint64_t scan_job_session_ = 0;
  bool closing_ = false;
  // Test Zone: the picture captured for the reading in flight, and the dialog that shows readings.
  bool zone_test_in_flight_ = false;
  QImage zone_test_picture_;
  QPointer<ZoneTestDialog> zone_test_dialog_;

  // --- widgets other operations read or write
  QComboBox* game_combo_ = nullptr;
  QComboBox* mode_combo_ = nullptr;
  QComboBox* source_combo_ = nullptr;
  QLineEdit* window_title_ = nullptr;
  QSpinBox* interval_spin_ = nullptr;
  QTableWidget* zone_table_ = nullptr;
  QPushButton* remove_zone_button_ = nullptr;
  QPushButton* test_zone_button_ = nullptr;
  QPushButton* scan_button_ = nullptr;
  QPushButton* upload_button_ = nullptr;
  QPushButton* search_button_ = nullptr;
  QLabel* live_badge_ = nullptr;
  QLineEdit* manual_name_ = nullptr;
  QLineEdit* manual_url_ = nullptr;
  QPlainTextEdit* raw_ocr_ = nullptr;
  QLabel* performance_label_ = nullptr;
  QTableWidget* dashboard_ = nullptr;
  QPushButton* history_button_ = nullptr;
  QLabel* dashboard_popup_top_ = nullptr;
  QLabel* dashboard_popup_bottom_ = nullptr;
};

}  // namespace varnock
