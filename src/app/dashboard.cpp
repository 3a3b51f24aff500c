// The dashboard: the players of this run's match, and the actions on the selected one.

#include <QComboBox>
#include <QTableWidget>
#include <QTableWidgetItem>

#include "app/main_window.h"
#include "app/message_boxes.h"
#include "app/modes.h"
#include "app/qt_text.h"
#include "identity/scoring.h"

namespace varnock {

// The comparison is exact and in lower case; any other label, an empty one included, gets the
// grey.
QString _label_color(const QString& label) {
  if (label == "confirmed") return "#16883a";
  if (label == "likely") return "#2072c7";
  if (label == "possible") return "#a46a00";
  return "#666666";
}

namespace {
QString capitalized(const std::string& label) {
  QString text = qtext(label);
  // Indexing an empty string is not allowed, hence the test. Only the first letter changes:
  // "likely" becomes "Likely".
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  return text;
}
}  // namespace

// Rebuilds the whole table from the database and the current match. Nothing is updated in place,
// so an action that changes a player writes to the database first and then calls this.
void MainWindow::refresh_dashboard() {
  guarded("Dashboard", [&] {
    const std::vector<DashboardPlayerRow> rows = db_.dashboard_players(current_match_id_);
    const bool live = is_live_mode(mode_combo_->currentText().toStdString());
    // One repaint for the whole fill instead of one per cell: the first fill lists every stored
    // player, and start-up waits for it.
    struct Repaint {
      QWidget* table;
      // Done in the destructor so that an exception during the fill cannot leave the table frozen
      // with its updates off.
      ~Repaint() { table->setUpdatesEnabled(true); }
    } repaint{dashboard_};
    dashboard_->setUpdatesEnabled(false);
    dashboard_->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
      const DashboardPlayerRow& row = rows[static_cast<std::size_t>(r)];
      const PlayerRow& player = row.player;
      // The player's highest confidence wins whenever it is not zero; the encounter's is only a
      // stand-by. A highest of 0 with an encounter of 62 gives 62, a highest of 40 with an
      // encounter of 90 gives 40, and with neither it stays 0.
      std::int64_t confidence = 0;
      if (player.highest_confidence != 0)
        confidence = player.highest_confidence;
      else if (row.encounter_confidence.value_or(0) != 0)
        confidence = *row.encounter_confidence;
      const std::string label = label_for_confidence(static_cast<int>(confidence));
      QString link = qtext(row.source_url.value_or(""));
      // While a live mode is selected the address is withheld from the table; a row without a link
      // stays blank.
      if (live && !link.isEmpty()) link = "Available post-match";
      // A confidence of 0 shows "Unknown" even when a source is named. Above that the source name
      // is shown, or "Searching" while there is none.
      QString lookup = "Unknown";
      if (confidence != 0)
        lookup =
            row.source_name && !row.source_name->empty() ? qtext(*row.source_name) : QString("Searching");
      const QString status = player.total_detections > 1 ? QString("Seen before") : capitalized(label);

      // The order here is the column order. The loop's 8 and the coloured column 3, the label,
      // depend on it, so a new column means changing all three.
      const QString cells[] = {qtext(player.display_name),
                               QString::number(player.total_detections),
                               QString::number(confidence),
                               qtext(label),
                               lookup,
                               link,
                               status,
                               qtext(player.user_notes)};
      for (int c = 0; c < 8; ++c) {
        auto* item = new QTableWidgetItem(cells[c]);  // items show plain text, never markup
        // Each cell carries the player's id, which ties a row to its database record whatever its
        // text says; selected_player_id reads it back from column 0.
        item->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(player.id));
        if (c == 3) item->setForeground(QColor(_label_color(qtext(label))));
        dashboard_->setItem(r, c, item);
      }
    }
  });
}

// Goes by the table's current row and gives nothing when there is none or its first cell is unset.
// The actions below treat that as nothing to do.
std::optional<RowId> MainWindow::selected_player_id() const {
  const int row = dashboard_->currentRow();
  if (row < 0) return std::nullopt;
  const QTableWidgetItem* item = dashboard_->item(row, 0);
  if (!item) return std::nullopt;
  return item->data(Qt::UserRole).toLongLong();
}

void MainWindow::mark_selected_important() {
  const std::optional<RowId> id = selected_player_id();
  if (!id) return;
  guarded("Mark Important", [&] { db_.set_player_label(*id, "important"); });
  refresh_dashboard();
}

void MainWindow::ignore_selected_player() {
  const std::optional<RowId> id = selected_player_id();
  if (!id) return;
  guarded("Ignore", [&] {
    // The name is read from the database rather than the table, and a player deleted in the
    // meantime is not added.
    const std::optional<PlayerRow> player = db_.player(*id);
    if (!player) return;
    ordered_json blocklist = settings_.get(keys::BLOCKLIST);
    // A stored value of another type is replaced by an empty list, since push_back and the search
    // need an array.
    if (!blocklist.is_array()) blocklist = ordered_json::array();
    bool present = false;
    // Names must match exactly, so "Raven" and "raven" are two entries. Entries that are not
    // strings are passed over but kept in the list.
    for (const auto& entry : blocklist)
      if (entry.is_string() && entry.get<std::string>() == player->display_name) present = true;
    if (!present) blocklist.push_back(player->display_name);
    const SettingsStatus status = settings_.set(std::string(keys::BLOCKLIST.name), blocklist);
    if (!status.error.empty()) show_status("Ignore: " + qtext(status.error));
    refresh_dashboard();
  });
}

void MainWindow::delete_selected_player() {
  const std::optional<RowId> id = selected_player_id();
  if (!id) return;
  // The id was taken before the question, so the answer applies to the player who was selected
  // when it was asked.
  if (!MessageBoxes::question(this, "Delete Player", "Delete selected player?")) return;
  guarded("Delete Player", [&] { db_.delete_player(*id); });
  refresh_dashboard();
}

}  // namespace varnock
