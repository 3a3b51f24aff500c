/*
 * Shows one player's stored history in a modal dialog and lets the user edit the notes, clear the
 * mark and open look-up links. reload reads everything into history_, and fill copies that into
 * the widgets; an empty history_ means there is no player to show, and the slots test it before
 * they act. Table rows share their index with the vectors in history_, which is how a selected row
 * leads back to its OCR text or link. Changes go to the database first, and only then is
 * player_changed emitted.
 */
#include "app/dialogs/history_dialog.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>
#include <exception>

#include "app/message_boxes.h"
#include "app/qt_text.h"
#include "storage/time_stamps.h"

namespace varnock {

namespace {

// Wrapped and selectable with the mouse, so long names and ids can be read in full and copied.
QLabel* plain_label(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);  // names and notes come from the screen and the keyboard
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// The column count comes from the titles, so a new title is enough to add a column. Cells are
// read-only and one whole row is selected at a time, because the slots work from a single current
// row.
QTableWidget* table(QWidget* parent, const char* name, const QStringList& titles) {
  auto* t = new QTableWidget(0, static_cast<int>(titles.size()), parent);
  t->setObjectName(name);
  t->setHorizontalHeaderLabels(titles);
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  t->setSelectionMode(QAbstractItemView::SingleSelection);
  t->verticalHeader()->setVisible(false);
  t->horizontalHeader()->setStretchLastSection(true);
  return t;
}

// The table takes ownership of the item and deletes the one it replaces.
void set_cell(QTableWidget* t, int row, int column, const QString& text) {
  t->setItem(row, column, new QTableWidgetItem(text));  // items show plain text, never markup
}

QString or_dash(const std::string& text) {
  return text.empty() ? QString("—") : qtext(text);
}

// An encounter outside a match gives a dash. Match 12 gives "#12", followed by its local start
// time when one is stored.
QString match_text(const VarnockDB::PlayerEncounterRow& row) {
  if (!row.encounter.match_id) return "—";
  QString text = QString("#%1").arg(*row.encounter.match_id);
  if (!row.match_started_at.empty()) text += ", started " + local_time_text(row.match_started_at);
  return text;
}

}  // namespace

QString local_time_text(std::string_view stored) {
  const std::optional<double> seconds = parse_iso8601(stored);
  // Infinity and NaN must be caught here, because converting them to an integer below is
  // undefined.
  if (!seconds || !std::isfinite(*seconds)) return qtext(stored);
  // Rounds down to whole milliseconds, before the epoch as well: 1.2345 seconds gives 1234, and
  // -0.0005 gives -1 rather than 0.
  const auto ms = static_cast<qint64>(std::floor(*seconds * 1000.0));
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toLocalTime().toString("yyyy-MM-dd HH:mm:ss");
}

// Strict parsing turns malformed text away instead of repairing it, after outer spaces are
// trimmed. QUrl gives the scheme in lower case, so "HTTPS" passes the plain comparison too.
bool is_web_link(const QString& url) {
  const QUrl parsed(url.trimmed(), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.host().isEmpty()) return false;
  const QString scheme = parsed.scheme();
  return scheme == "http" || scheme == "https";
}

// Builds the widgets, connects them and loads the player last, because fill writes to nearly all
// of them. The database is held by reference and must outlive the dialog.
HistoryDialog::HistoryDialog(VarnockDB& db, RowId player_id) : db_(db), player_id_(player_id) {
  setWindowTitle("History");
  setModal(true);
  resize(960, 860);
  auto* layout = new QVBoxLayout(this);

  name_label = plain_label(this, "history_name");
  QFont big = name_label->font();
  big.setPointSizeF(big.pointSizeF() * 1.4);
  big.setBold(true);
  name_label->setFont(big);
  layout->addWidget(name_label);

  auto* top = new QHBoxLayout;
  auto* about = new QGroupBox("Player", this);
  auto* about_layout = new QFormLayout(about);
  label_label = plain_label(about, "history_label");
  mark_label = plain_label(about, "history_mark");
  clear_mark_button = new QPushButton("Clear Mark", about);
  clear_mark_button->setObjectName("history_clear_mark");
  auto* mark_row = new QHBoxLayout;
  mark_row->addWidget(mark_label, 1);
  mark_row->addWidget(clear_mark_button);
  identity_label = plain_label(about, "history_identity");
  about_layout->addRow("Label", label_label);
  about_layout->addRow("Mark", mark_row);
  about_layout->addRow("Identity", identity_label);
  top->addWidget(about, 1);

  auto* notes_box = new QGroupBox("Notes", this);
  auto* notes_layout = new QVBoxLayout(notes_box);
  notes_edit = new QPlainTextEdit(notes_box);
  notes_edit->setObjectName("history_notes");
  notes_edit->setMaximumHeight(160);
  save_notes_button = new QPushButton("Save Notes", notes_box);
  save_notes_button->setObjectName("history_save_notes");
  notes_layout->addWidget(notes_edit);
  notes_layout->addWidget(save_notes_button, 0, Qt::AlignRight);
  top->addWidget(notes_box, 1);
  layout->addLayout(top, 0);

  auto* splitter = new QSplitter(Qt::Vertical, this);
  auto* encounter_box = new QGroupBox("Encounters (newest first)", splitter);
  auto* encounter_layout = new QVBoxLayout(encounter_box);
  encounters = table(encounter_box, "history_encounters", {"Time", "Game", "Zone", "Confidence", "Match"});
  raw_text_button = new QPushButton("Show OCR Text", encounter_box);
  raw_text_button->setObjectName("history_show_raw");
  // The button's checked state is the one record of whether the OCR text is wanted;
  // update_raw_text asks it rather than the visibility of the text box.
  raw_text_button->setCheckable(true);
  raw_text = new QPlainTextEdit(encounter_box);
  raw_text->setObjectName("history_raw_text");
  raw_text->setReadOnly(true);
  raw_text->setMaximumHeight(90);
  raw_text->hide();
  encounter_layout->addWidget(encounters);
  encounter_layout->addWidget(raw_text_button, 0, Qt::AlignLeft);
  encounter_layout->addWidget(raw_text);

  auto* lookup_box = new QGroupBox("Look-up results", splitter);
  auto* lookup_layout = new QVBoxLayout(lookup_box);
  lookups = table(lookup_box, "history_lookups", {"Source", "Type", "Matched Name", "Confidence", "Checked", "Link"});
  open_link_button = new QPushButton("Open Link", lookup_box);
  open_link_button->setObjectName("history_open_link");
  lookup_layout->addWidget(lookups);
  lookup_layout->addWidget(open_link_button, 0, Qt::AlignLeft);
  // The splitter has the only stretch in this layout, so extra height goes to the two tables and
  // not to the fields above.
  layout->addWidget(splitter, 1);

  status_label = plain_label(this, "history_status");
  layout->addWidget(status_label);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  layout->addWidget(buttons);

  connect(save_notes_button, &QPushButton::clicked, this, &HistoryDialog::save_notes);
  connect(clear_mark_button, &QPushButton::clicked, this, &HistoryDialog::clear_mark);
  connect(raw_text_button, &QPushButton::toggled, this, &HistoryDialog::set_raw_text_shown);
  connect(encounters, &QTableWidget::itemSelectionChanged, this, &HistoryDialog::update_raw_text);
  connect(open_link_button, &QPushButton::clicked, this, &HistoryDialog::open_selected_link);
  // The double-clicked row is made current first, since open_selected_link works from the current
  // row.
  connect(lookups, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
    lookups->selectRow(row);
    open_selected_link();
  });
  // Close has the reject role in Qt, so it arrives as rejected and not as accepted.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  reload();
}

void HistoryDialog::set_status(const QString& text) {
  status_label->setText(text);
}

// A failed read drops the old history_ as well, so stale data is not taken for the stored state.
// While the warning is open the old rows are still on screen, but the slots already find history_
// empty; fill then clears them.
void HistoryDialog::reload() {
  try {
    history_ = load_player_history(db_, player_id_);
  } catch (const std::exception& e) {
    history_.reset();
    MessageBoxes::warning(this, "History", QString::fromUtf8(e.what()));
  }
  fill();
}

void HistoryDialog::fill() {
  const bool present = history_.has_value();
  notes_edit->setEnabled(present);
  save_notes_button->setEnabled(present);
  // Both tables are emptied before the branch, so rows of an earlier read do not survive in either
  // case.
  encounters->setRowCount(0);
  lookups->setRowCount(0);
  if (!present) {
    name_label->setText("This player is no longer stored.");
    label_label->clear();
    mark_label->clear();
    identity_label->clear();
    notes_edit->clear();
    clear_mark_button->setEnabled(false);
    // With history_ empty this clears the OCR text, which would otherwise still show the previous
    // encounter.
    update_raw_text();
    return;
  }
  const PlayerRow& p = history_->player;
  setWindowTitle("History: " + qtext(p.display_name));
  name_label->setText(qtext(p.display_name));
  label_label->setText(QString("%1 (%2)").arg(qtext(history_->label)).arg(history_->confidence));
  mark_label->setText(p.user_label.empty() ? QString("None") : qtext(p.user_label));
  clear_mark_button->setEnabled(!p.user_label.empty());
  // The pointers lead into history_ and hold only until it is replaced, so this list must not
  // outlive the function.
  const std::pair<const char*, const std::string*> fields[] = {
      {"Platform", &p.platform},
      {"Platform handle", &p.platform_handle},
      {"Epic", &p.epic_display_name},
      {"Activision ID", &p.activision_id},
      {"Xbox gamertag", &p.xbox_gamertag},
      {"PSN ID", &p.psn_id},
      {"Steam ID", &p.steam_id},
      {"Tracker handle", &p.tracker_handle},
      {"Identity status", &p.user_confirmed_identity_status},
  };
  QStringList lines;
  // Giving both arguments in one call fills the places in a single pass, so a stored value that
  // contains "%1" is shown as it is. Chained calls would substitute into it.
  for (const auto& [title, value] : fields) lines << QString("%1: %2").arg(title, or_dash(*value));
  lines << QString("Last verified: %1").arg(p.last_verified_at.empty() ? "—" : local_time_text(p.last_verified_at));
  lines << QString("First seen: %1").arg(local_time_text(p.first_seen_at));
  lines << QString("Seen %1 times").arg(p.total_detections);
  identity_label->setText(lines.join('\n'));
  // Overwrites whatever is in the editor. A caller that wants to keep unsaved typing has to save
  // it before reload and put it back, as clear_mark does.
  notes_edit->setPlainText(qtext(p.user_notes));

  encounters->setUpdatesEnabled(false);
  encounters->setRowCount(static_cast<int>(history_->encounters.size()));
  // Row r shows element r of the vector, and update_raw_text relies on that. Sorting the table by
  // a column would break the link between the two.
  for (int r = 0; r < encounters->rowCount(); ++r) {
    const auto& row = history_->encounters[static_cast<std::size_t>(r)];
    set_cell(encounters, r, 0, local_time_text(row.encounter.seen_at));
    set_cell(encounters, r, 1, qtext(row.encounter.game_name));
    set_cell(encounters, r, 2, qtext(row.encounter.source_zone));
    set_cell(encounters, r, 3, QString::number(row.encounter.confidence));
    set_cell(encounters, r, 4, match_text(row));
  }
  encounters->setUpdatesEnabled(true);
  encounters->resizeColumnsToContents();

  // The same rule of equal indexes holds here, for open_selected_link.
  lookups->setRowCount(static_cast<int>(history_->lookup_results.size()));
  for (int r = 0; r < lookups->rowCount(); ++r) {
    const LookupResultRow& l = history_->lookup_results[static_cast<std::size_t>(r)];
    set_cell(lookups, r, 0, qtext(l.source_name));
    set_cell(lookups, r, 1, qtext(l.source_type));
    set_cell(lookups, r, 2, qtext(l.matched_username));
    set_cell(lookups, r, 3, QString::number(l.confidence));
    set_cell(lookups, r, 4, local_time_text(l.last_checked_at));
    set_cell(lookups, r, 5, qtext(l.source_url));
  }
  lookups->resizeColumnsToContents();
  // Enabled as soon as there is a row; whether one is selected is checked on the click.
  open_link_button->setEnabled(lookups->rowCount() > 0);
  update_raw_text();
}

void HistoryDialog::set_raw_text_shown(bool shown) {
  // When this is called from code, setChecked emits toggled and enters this method a second time.
  // The states match by then, so it goes no deeper, and repeating the lines below changes nothing.
  if (raw_text_button->isChecked() != shown) raw_text_button->setChecked(shown);  // toggled calls back
  raw_text->setVisible(shown);
  raw_text_button->setText(shown ? "Hide OCR Text" : "Show OCR Text");
  update_raw_text();
}

// Runs on a change of selection, on the toggle and after each fill. The text box is left empty
// while the text is not wanted, no player is loaded or there are no encounters.
void HistoryDialog::update_raw_text() {
  if (!raw_text_button->isChecked() || !history_ || history_->encounters.empty()) {
    raw_text->clear();
    return;
  }
  // currentRow is -1 when no row is current; row 0 then stands in, the newest encounter.
  const int row = encounters->currentRow() >= 0 ? encounters->currentRow() : 0;
  raw_text->setPlainText(qtext(history_->encounters[static_cast<std::size_t>(row)].encounter.raw_ocr_text));
}

void HistoryDialog::save_notes() {
  if (!history_) return;
  const std::string notes = utf8(notes_edit->toPlainText());
  try {
    // False means there was no such player to update. The reload then empties and disables the
    // editor, whereas after an exception the typed text stays and can be saved again.
    if (!db_.set_player_notes(player_id_, notes)) {
      set_status("This player is no longer stored; the notes were not saved.");
      reload();
      return;
    }
  } catch (const std::exception& e) {
    MessageBoxes::warning(this, "Save Notes", QString::fromUtf8(e.what()));
    return;
  }
  // The copy in memory is brought in line by hand instead of by a reload, which would rebuild the
  // tables and lose the selected rows.
  history_->player.user_notes = notes;
  changed_ = true;
  set_status("Notes saved.");
  emit player_changed(player_id_);
}

void HistoryDialog::clear_mark() {
  if (!history_) return;
  try {
    db_.clear_player_label(player_id_);
  } catch (const std::exception& e) {
    MessageBoxes::warning(this, "Clear Mark", QString::fromUtf8(e.what()));
    return;
  }
  changed_ = true;
  // Unsaved notes in the editor stay as typed.
  const QString typed = notes_edit->toPlainText();
  // The mark is read back from the database, so the label and the button show what is stored now.
  reload();
  notes_edit->setPlainText(typed);
  set_status("Mark cleared.");
  emit player_changed(player_id_);
}

bool HistoryDialog::open_link(const QString& url) {
  if (!is_web_link(url)) {
    set_status("Only http and https links are opened.");
    return false;
  }
  // Parsed with the same trimming and strict mode as in is_web_link, so the address opened is the
  // one that was checked.
  if (!QDesktopServices::openUrl(QUrl(url.trimmed(), QUrl::StrictMode))) {
    set_status("The link could not be opened.");
    return false;
  }
  return true;
}

// The row is checked against the vector and not just for -1, since it is used as an index into it.
// The address comes from history_, not from the text of the cell.
void HistoryDialog::open_selected_link() {
  if (!history_) return;
  const int row = lookups->currentRow();
  if (row < 0 || row >= static_cast<int>(history_->lookup_results.size())) {
    set_status("Select a look-up result first.");
    return;
  }
  open_link(qtext(history_->lookup_results[static_cast<std::size_t>(row)].source_url));
}

}  // namespace varnock
