#pragma once

// The main window: the owner of every long-lived part of the running program and the switchboard
// between the widgets and the work. The work itself lives beside it: scan_pipeline.cpp,
// identification.cpp, dashboard.cpp, popup.cpp and zones.cpp define the operations named here.

#include <QMainWindow>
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
#include "recognition/multiframe.h"
#include "recognition/ocr_engine.h"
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
class QVBoxLayout;

namespace varnock {

class DesktopNotifier;
class LookupEngine;
class ScreenCapture;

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
  };

  MainWindow(AppSettings& settings, VarnockDB& db, Options options);
  MainWindow(AppSettings& settings, VarnockDB& db) : MainWindow(settings, db, Options{}) {}
  ~MainWindow() override;

  // --- owned components, in construction order
  AppSettings& settings;
  VarnockDB& db;
  OCREngine ocr;
  std::unique_ptr<LookupEngine> lookup_engine;
  std::unique_ptr<NotificationManager> notifications;
  std::map<std::string, GameProfile> profiles;
  std::optional<RowId> current_match_id;
  std::unique_ptr<ScreenCapture> capture;
  // Keyed by the stored zone's id: two zones that share a name must not feed one window.
  std::map<RowId, MultiFrameNameStabilizer> stabilizers;
  PerformanceMonitor performance;
  QTimer scan_timer;
  QTimer performance_timer;

  // --- widgets other operations read or write
  QComboBox* game_combo = nullptr;
  QComboBox* mode_combo = nullptr;
  QComboBox* source_combo = nullptr;
  QLineEdit* window_title = nullptr;
  QSpinBox* interval_spin = nullptr;
  QTableWidget* zone_table = nullptr;
  QPushButton* scan_button = nullptr;
  QLabel* live_badge = nullptr;
  QLineEdit* manual_name = nullptr;
  QLineEdit* manual_url = nullptr;
  QPlainTextEdit* raw_ocr = nullptr;
  QLabel* performance_label = nullptr;
  QTableWidget* dashboard = nullptr;
  QLabel* dashboard_popup_top = nullptr;
  QLabel* dashboard_popup_bottom = nullptr;

  // --- operations
  std::optional<GameProfile> current_profile() const;
  std::vector<ScanZone> configured_scan_zones() const;
  void start_match();

  // zones.cpp
  void draw_zone();
  void add_default_region();
  void refresh_zones();

  // scan_pipeline.cpp
  void toggle_scan();
  void scan_enabled_zones();
  void upload_screenshot();
  void process_ocr_text(const std::string& raw_text, const std::string& source_zone, int ocr_confidence = 0);
  void process_stable_names(const std::vector<StableName>& stable_names);
  void manual_search();

  // identification.cpp
  void lookup_and_score(RowId player_id, const std::string& username);
  void notify_player_match(const std::string& username, int confidence, const std::string& source_summary,
                           const std::string& source_type = "", const std::string& verification_status = "");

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

  // The status bar's current message.
  QString status_text() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _build_masthead(QWidget* parent, QVBoxLayout* layout);
  void _build_ui();
  void _build_menus();
  QWidget* _build_left_pane();
  QWidget* _build_right_pane();
  void _new_lookup_engine();
  void show_status(const QString& message);
  // The enabled zones of the selected game with their stored ids, in id order.
  std::vector<std::pair<RowId, ScanZone>> configured_scan_zones_with_ids() const;
  // The blocklist as read now, lower-cased: a name is blocked when its lower-cased form is in it.
  std::set<std::string> blocked_names() const;
  // Runs an action from a button, menu or timer; a failure of the database or the settings is shown
  // (status bar, or a box titled after the feature) instead of escaping into Qt, which would end the
  // program.
  void guarded(const QString& feature, const std::function<void()>& action);

  Options options_;
  std::shared_ptr<DesktopNotifier> notifier_;
  std::filesystem::path profile_dir_;
  AppIcons icons_;
};

}  // namespace varnock
