#pragma once

// One player's history: every encounter newest first, the stored look-up results with their
// sources, the label, notes and identity fields. Notes are edited and saved here, and the
// "important" mark can be cleared. Everything shown that came from outside is plain text.

#include <QDialog>
#include <QString>
#include <optional>

#include "history/player_history.h"
#include "storage/database.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace varnock {

// A stored UTC time as local time (yyyy-MM-dd HH:mm:ss); text that is no time comes back as it is.
QString local_time_text(std::string_view stored);

// True for an http or https address with a host: the only links handed to the browser.
bool is_web_link(const QString& url);

class HistoryDialog : public QDialog {
  Q_OBJECT
 public:
  HistoryDialog(VarnockDB& db, RowId player_id);

  // Reads the player again; a player no longer stored leaves the dialog empty and read-only.
  void reload();
  void save_notes();
  void clear_mark();
  // Hands url to the browser when it is http or https; anything else is refused with a note in the
  // dialog. True when it was handed on.
  bool open_link(const QString& url);
  // The raw OCR text of the selected encounter (the newest when none is selected), on demand.
  void set_raw_text_shown(bool shown);
  // Whether notes or the mark were changed here.
  bool changed() const { return changed_; }
  const std::optional<PlayerHistory>& history() const { return history_; }

  QLabel* name_label = nullptr;
  QLabel* label_label = nullptr;     // the dashboard's label and confidence
  QLabel* mark_label = nullptr;      // the user's label ("important")
  QPushButton* clear_mark_button = nullptr;
  QLabel* identity_label = nullptr;  // the identity fields, one per line
  QPlainTextEdit* notes_edit = nullptr;
  QPushButton* save_notes_button = nullptr;
  QTableWidget* encounters = nullptr;
  QPushButton* raw_text_button = nullptr;
  QPlainTextEdit* raw_text = nullptr;
  QTableWidget* lookups = nullptr;
  QPushButton* open_link_button = nullptr;
  QLabel* status_label = nullptr;

 signals:
  // Notes saved or the mark cleared: the dashboard shows both.
  void player_changed(RowId player_id);

 private:
  void fill();
  void update_raw_text();
  void open_selected_link();
  void set_status(const QString& text);

  VarnockDB& db_;
  RowId player_id_;
  std::optional<PlayerHistory> history_;
  bool changed_ = false;
};

}  // namespace varnock
