// What lets the program stay out of the game's way and keep what it saw: the tray icon, the global
// scan key, each player's history and the export of the encounters.

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>

#include "app/dialogs/history_dialog.h"
#include "app/dialogs/shortcuts_dialog.h"
#include "app/export_job.h"
#include "app/main_window.h"
#include "app/message_boxes.h"
#include "app/qt_text.h"
#include "app/tray.h"
#include "platform/global_hotkey.h"
#include "storage/settings_keys.h"
#include "storage/utf8_path.h"

namespace varnock {

// Creates the tray icon and the scan key as children of the window, so Qt deletes them with it.
// Both lead to toggle_scan through guarded, and the stored key is bound last, once its signal is
// connected.
void MainWindow::_build_companions() {
  tray_ = new Tray(windowIcon(), this);
  connect(tray_, &Tray::toggle_scan_requested, this, [this] { guarded("Scan", [this] { toggle_scan(); }); });
  connect(tray_, &Tray::show_requested, this, [this] { show_from_tray(); });
  // Quit from the tray closes like the window's own close button: the match end is stamped.
  connect(tray_, &Tray::quit_requested, this, [this] { close(); });

  hotkey_ = new platform::GlobalHotkey(this);
  connect(hotkey_, &platform::GlobalHotkey::activated, this,
          [this] { guarded("Scan", [this] { toggle_scan(); }); });
  // A stored value that is not a string counts as no key, so the combination passed on is empty. A
  // key that cannot be bound only leaves a note in the status line, and start-up goes on.
  const ordered_json stored = settings_.get(keys::TOGGLE_SCAN_SHORTCUT);
  const QString combination = stored.is_string() ? qtext(stored.get<std::string>()) : QString();
  if (const QString problem = bind_scan_key(combination); !problem.isEmpty()) show_status(problem);
}

// Returns an empty string when there is nothing to report, otherwise text ready for the status
// line. Where global keys are unsupported, an empty combination stays silent, so the user hears of
// it only when a key is set.
QString MainWindow::bind_scan_key(const QString& combination) {
  const platform::GlobalKeysSupport support = platform::global_keys_support();
  if (!support.available) return combination.isEmpty() ? QString() : "Global scan key: " + support.reason;
  const platform::GlobalHotkey::Result result = hotkey_->bind(combination);
  if (result.ok()) return {};
  return "Global scan key: " + result.message;
}

// The badge is set even while tray_ is null; only the tray's part is skipped then.
void MainWindow::set_live(bool live) {
  live_badge_->setText(live ? "LIVE SCANNING" : "READY");
  if (tray_) tray_->set_live(live);
}

void MainWindow::show_from_tray() {
  // Clears just the minimized bit, so a window that was maximized before comes back maximized. A
  // window hidden in the tray needs show() as well, and raise() and activateWindow() bring it to
  // the front with the focus.
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void MainWindow::open_shortcuts() {
  const ordered_json stored = settings_.get(keys::TOGGLE_SCAN_SHORTCUT);
  const QString current = stored.is_string() ? qtext(stored.get<std::string>()) : QString();
  // The callback answers with an empty string when the choice was accepted and stored, or with the
  // reason it was not.
  ShortcutsDialog dialog(current, platform::global_keys_support(), [this](const QString& chosen) -> QString {
    const platform::GlobalKeysSupport support = platform::global_keys_support();
    // Binding comes before storing, so a combination the system refuses does not reach the
    // settings. Without support for global keys nothing can be bound, and the combination is only
    // checked before it is stored.
    if (support.available) {
      const platform::GlobalHotkey::Result result = hotkey_->bind(chosen);
      if (!result.ok()) return result.message;  // the old key stays bound and stored
    } else if (const QString problem = platform::check_global_combination(chosen); !problem.isEmpty()) {
      return problem;
    }
    const SettingsStatus saved = settings_.set(std::string(keys::TOGGLE_SCAN_SHORTCUT.name), chosen.toStdString());
    if (!saved.ok()) return qtext(saved.message());
    show_status(chosen.isEmpty() ? QString("Global scan key: none") : "Global scan key: " + chosen);
    return {};
  });
  dialog.exec();
}

void MainWindow::open_player_history() {
  const std::optional<RowId> id = selected_player_id();
  if (!id) {
    show_status("History: select a player first");
    return;
  }
  HistoryDialog dialog(db_, *id);
  // exec() runs its own event loop, so the dashboard behind the dialog is refreshed as soon as
  // notes or the mark change, not when the dialog closes.
  connect(&dialog, &HistoryDialog::player_changed, this, [this] { refresh_dashboard(); });
  dialog.exec();
}

// The position only decides whether a menu appears: over empty space there is none. The action
// itself works on the dashboard's current row, through selected_player_id. Item positions are
// relative to the viewport, hence the mapping from there to the screen.
void MainWindow::show_dashboard_menu(const QPoint& at) {
  if (dashboard_->itemAt(at) == nullptr) return;
  QMenu menu(this);
  connect(menu.addAction("History"), &QAction::triggered, this,
          [this] { guarded("History", [this] { open_player_history(); }); });
  menu.exec(dashboard_->viewport()->mapToGlobal(at));
}

void MainWindow::export_history() {
  const int scope = MessageBoxes::choice(this, "Export History", "Which encounters should be exported?",
                                         {"Current match", "All matches"});
  if (scope < 0) return;
  // An empty id stands for all matches, both in the count and in the export. That is why a missing
  // current match must end here: passed on, it would export the whole history.
  std::optional<RowId> match_id;
  if (scope == 0) {
    if (!current_match_id_) {
      MessageBoxes::warning(this, "Export History", "No match is running, so there is no current match to export.");
      return;
    }
    match_id = current_match_id_;
  }
  const QString suggested = QDir::home().filePath(
      QString("varnock-%1-%2.csv")
          .arg(scope == 0 ? "match" : "history", QDateTime::currentDateTime().toString("yyyyMMdd-HHmm")));
  QString path = MessageBoxes::save_file_name(this, "Export History", suggested, "CSV files (*.csv)");
  if (path.isEmpty()) return;
  // A name without a suffix gets one: "report" becomes "report.csv", while "report.txt" and
  // "report.CSV" stay as typed.
  if (!path.endsWith(".csv", Qt::CaseInsensitive) && QFileInfo(path).suffix().isEmpty()) path += ".csv";

  const std::size_t rows = db_.count_export_rows(match_id);
  const ExportResult result =
      export_with_progress(this, db_.path(), path_from_utf8(path.toStdString()), match_id, rows);
  // The success note takes its number from the result, not from the count made before the export
  // began.
  switch (result.status) {
    case ExportResult::Status::Written:
      show_status(QString("Exported %1 encounter(s) to %2").arg(result.rows).arg(path));
      break;
    case ExportResult::Status::Cancelled:
      show_status("Export cancelled; no file was written");
      break;
    case ExportResult::Status::Failed:
      MessageBoxes::warning(this, "Export History", "The export failed: " + qtext(result.error));
      break;
  }
}

}  // namespace varnock
