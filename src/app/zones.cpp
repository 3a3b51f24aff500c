// The zone table, the two ways of adding a zone, and what a user does to a stored zone: switch it
// on or off, edit its name and rectangle in place, remove it, and test what the engine reads in it.

#include <QComboBox>
#include <QHeaderView>
#include <QScrollBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/dialogs/zone_editor_dialog.h"
#include "app/dialogs/zone_test_dialog.h"
#include "app/main_window.h"
#include "app/message_boxes.h"
#include "app/qt_text.h"
#include "capture/screen_capture.h"

namespace varnock {

namespace {
// A decimal number with at least one digit after the point: 2.0, 1.5.
QString seconds_text(double seconds) {
  QString text = QString::number(seconds, 'g', 15);
  if (std::isfinite(seconds) && !text.contains('.') && !text.contains('e')) text += ".0";
  return text;
}

// The columns, as the table lists them.
enum ZoneColumn { ON, NAME, SOURCE, X, Y, W, H, SECONDS };

// The stored zone's id rides on the row's first cell.
constexpr int ZONE_ID_ROLE = Qt::UserRole + 1;

// The name cell is edited with a list of the game profile's zone names: a zone's name is what the
// profile says it reads, never free text.
class ZoneNameDelegate : public QStyledItemDelegate {
 public:
  ZoneNameDelegate(std::function<QStringList()> names, QObject* parent)
      : QStyledItemDelegate(parent), names_(std::move(names)) {}

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
    auto* box = new QComboBox(parent);
    box->setObjectName("zoneNameEditor");
    box->addItems(names_());
    return box;
  }
  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    auto* box = static_cast<QComboBox*>(editor);
    const QString current = index.data(Qt::EditRole).toString();
    if (box->findText(current) < 0) box->insertItem(0, current);
    box->setCurrentText(current);
  }
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
    model->setData(index, static_cast<QComboBox*>(editor)->currentText(), Qt::EditRole);
  }

 private:
  std::function<QStringList()> names_;
};

// A whole number as typed in a cell, within int: "12" and " 12 " are, "12.5", "1e3" and "" are not.
std::optional<int> whole_number(const QString& text) {
  bool ok = false;
  const qlonglong value = text.trimmed().toLongLong(&ok, 10);
  if (!ok || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(value);
}

bool touches(const CaptureRegion& a, const CaptureRegion& b) {
  const auto right = [](const CaptureRegion& r) { return static_cast<std::int64_t>(r.left) + r.width; };
  const auto bottom = [](const CaptureRegion& r) { return static_cast<std::int64_t>(r.top) + r.height; };
  return a.left < right(b) && b.left < right(a) && a.top < bottom(b) && b.top < bottom(a);
}
}  // namespace

std::optional<QString> zone_rectangle_problem(int x, int y, int width, int height,
                                              const std::vector<CaptureRegion>& monitors) {
  if (width <= 10) return QString("W must be greater than 10.");
  if (height <= 10) return QString("H must be greater than 10.");
  const CaptureRegion zone{x, y, width, height};
  // The first entry encloses every monitor; a zone must meet one of the monitors themselves.
  for (std::size_t i = monitors.size() > 1 ? 1 : 0; i < monitors.size(); ++i)
    if (touches(zone, monitors[i])) return std::nullopt;
  return QString("The zone (%1, %2, %3 x %4) lies off every monitor; it must touch one.")
      .arg(x)
      .arg(y)
      .arg(width)
      .arg(height);
}

void MainWindow::_build_zone_table() {
  zone_table_->setItemDelegateForColumn(NAME, new ZoneNameDelegate(
                                                  [this] {
                                                    QStringList names;
                                                    if (const auto profile = current_profile())
                                                      for (const std::string& n : profile->supported_scan_zones)
                                                        names << qtext(n);
                                                    return names;
                                                  },
                                                  zone_table_));
  zone_table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  zone_table_->verticalHeader()->hide();  // row numbers say nothing a zone's name does not
  zone_table_->setSelectionMode(QAbstractItemView::SingleSelection);
  // The numbers and the check box take what they need; the name takes the rest, and the table asks
  // for enough width that the longest zone name of any profile shows whole.
  QHeaderView* header = zone_table_->horizontalHeader();
  for (int column : {ON, X, Y, W, H, SECONDS}) header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  // The source is read-only and may be long ("capture_card_preview_window"): it keeps the width of
  // the default source and shows the rest in its tool tip, so the name keeps its room.
  header->setSectionResizeMode(SOURCE, QHeaderView::Fixed);
  header->resizeSection(SOURCE, std::max(header->sectionSizeHint(SOURCE),
                                         QFontMetrics(zone_table_->font()).horizontalAdvance(qtext(SOURCE_TYPES.front())) + 24));
  header->setSectionResizeMode(NAME, QHeaderView::Stretch);
  zone_table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  connect(zone_table_, &QTableWidget::itemChanged, this,
          [this](QTableWidgetItem* item) { guarded("Scan Zone", [&] { on_zone_item_changed(item); }); });
}

void MainWindow::refresh_zones() {
  guarded("Scan Zones", [&] {
    const std::vector<ScanZoneRow> rows = db_.scan_zones(game_combo_->currentText().toStdString());
    const std::optional<RowId> selected = selected_zone_id();
    const QSignalBlocker quiet(zone_table_);  // filling the table is no edit
    bool reselected = false;
    zone_table_->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
      const ScanZoneRow& zone = rows[static_cast<std::size_t>(r)];
      auto* on = new QTableWidgetItem;
      on->setFlags((on->flags() | Qt::ItemIsUserCheckable) & ~Qt::ItemIsEditable);
      on->setCheckState(zone.enabled ? Qt::Checked : Qt::Unchecked);
      on->setData(ZONE_ID_ROLE, QVariant::fromValue<qlonglong>(zone.id));
      on->setToolTip(zone.enabled ? "Scanned" : "Not scanned");
      zone_table_->setItem(r, ON, on);
      const QString cells[] = {qtext(zone.name),          qtext(zone.source_type),     QString::number(zone.x),
                               QString::number(zone.y),   QString::number(zone.width), QString::number(zone.height),
                               seconds_text(zone.scan_interval_seconds)};
      for (int c = NAME; c <= SECONDS; ++c) {
        auto* item = new QTableWidgetItem(cells[c - NAME]);
        // Scanning takes its interval from "Scan seconds" and always copies the zone's own
        // rectangle, so an edit of these two would change nothing.
        if (c == SOURCE || c == SECONDS) item->setFlags(item->flags() & ~Qt::ItemIsEditable);
        if (c == SOURCE) item->setToolTip(cells[c - NAME]);
        zone_table_->setItem(r, c, item);
      }
      if (selected && *selected == zone.id) {
        zone_table_->selectRow(r);
        reselected = true;
      }
    }
    // A removed zone's row takes nobody's selection with it.
    if (!reselected && zone_table_->selectionModel()) zone_table_->selectionModel()->clear();
  });
  fit_zone_table_width();
  update_zone_buttons();
}

void MainWindow::fit_zone_table_width() {
  // Every column but the name takes what its contents need; the name column gets at least the
  // width of the longest name shown, so it never shrinks to "...". No more than that: the
  // dashboard beside the controls needs its width too.
  QHeaderView* header = zone_table_->horizontalHeader();
  const QFontMetrics metrics(zone_table_->font());
  int name_width = header->sectionSizeHint(NAME);
  for (int r = 0; r < zone_table_->rowCount(); ++r)
    if (const QTableWidgetItem* item = zone_table_->item(r, NAME))
      name_width = std::max(name_width, metrics.horizontalAdvance(item->text()) + 24);
  int width = name_width + 2 * zone_table_->frameWidth() + zone_table_->verticalScrollBar()->sizeHint().width();
  if (zone_table_->verticalHeader()->isVisible()) width += zone_table_->verticalHeader()->sizeHint().width();
  for (int column = 0; column < zone_table_->columnCount(); ++column) {
    if (column == NAME) continue;
    if (column == SOURCE) {
      width += header->sectionSize(SOURCE);
      continue;
    }
    int column_width = header->sectionSizeHint(column);
    for (int r = 0; r < zone_table_->rowCount(); ++r)
      if (const QTableWidgetItem* item = zone_table_->item(r, column))
        column_width = std::max(column_width, metrics.horizontalAdvance(item->text()) + (column == ON ? 28 : 12));
    width += column_width;
  }
  header->setMinimumSectionSize(24);
  zone_table_->setMinimumWidth(width);
}

std::optional<RowId> MainWindow::selected_zone_id() const {
  const int row = zone_table_->currentRow();
  if (row < 0 || zone_table_->selectionModel() == nullptr || !zone_table_->selectionModel()->isRowSelected(row))
    return std::nullopt;
  const QTableWidgetItem* first = zone_table_->item(row, ON);
  if (first == nullptr) return std::nullopt;
  return static_cast<RowId>(first->data(ZONE_ID_ROLE).toLongLong());
}

std::optional<ScanZoneRow> MainWindow::stored_zone(RowId zone_id) const {
  for (const ScanZoneRow& row : db_.scan_zones())
    if (row.id == zone_id) return row;
  return std::nullopt;
}

void MainWindow::update_zone_buttons() {
  const bool selected = selected_zone_id().has_value();
  if (remove_zone_button_) remove_zone_button_->setEnabled(selected);
  if (test_zone_button_) test_zone_button_->setEnabled(selected && !zone_test_in_flight_);
}

void MainWindow::on_zone_item_changed(QTableWidgetItem* item) {
  const int row = item->row();
  const QTableWidgetItem* first = zone_table_->item(row, ON);
  if (first == nullptr) return;
  const auto zone_id = static_cast<RowId>(first->data(ZONE_ID_ROLE).toLongLong());
  const std::optional<ScanZoneRow> stored = stored_zone(zone_id);
  if (!stored) {
    MessageBoxes::warning(this, "Scan Zone", "This zone is no longer stored.");
    refresh_zones();
    return;
  }

  if (item->column() == ON) {
    const bool enabled = item->checkState() == Qt::Checked;
    if (enabled != stored->enabled) db_.set_scan_zone_enabled(zone_id, enabled);
    refresh_zones();
    return;
  }

  ScanZoneRow edited = *stored;
  std::optional<QString> problem;
  const QString text = item->text();
  if (item->column() == NAME) {
    const std::optional<GameProfile> profile = current_profile();
    const std::string name = text.toStdString();
    const bool known = profile && std::find(profile->supported_scan_zones.begin(),
                                            profile->supported_scan_zones.end(),
                                            name) != profile->supported_scan_zones.end();
    if (!known)
      problem = "The name must be one of the game profile's zone names.";
    else
      edited.name = name;
  } else if (item->column() >= X && item->column() <= H) {
    static const char* const titles[] = {"X", "Y", "W", "H"};
    const std::optional<int> value = whole_number(text);
    if (!value) {
      problem = QString("%1 must be a whole number.").arg(titles[item->column() - X]);
    } else {
      std::int64_t* fields[] = {&edited.x, &edited.y, &edited.width, &edited.height};
      *fields[item->column() - X] = *value;
      problem = zone_rectangle_problem(static_cast<int>(edited.x), static_cast<int>(edited.y),
                                       static_cast<int>(edited.width), static_cast<int>(edited.height),
                                       desktop_monitors());
    }
  } else {
    refresh_zones();  // a read-only column: nothing to store
    return;
  }

  if (problem) {
    // The cell goes back to what is stored; nothing of the edit is kept.
    refresh_zones();
    MessageBoxes::warning(this, "Scan Zone", *problem);
    return;
  }
  const bool same = edited.name == stored->name && edited.x == stored->x && edited.y == stored->y &&
                    edited.width == stored->width && edited.height == stored->height;
  if (!same) {
    db_.update_scan_zone(zone_id, edited.name, edited.x, edited.y, edited.width, edited.height);
    // What the zone saw before is no evidence for what it sees now.
    post(ForgetZoneJob{zone_id});
    show_status("Scan zone updated");
  }
  refresh_zones();
}

void MainWindow::remove_selected_zone() {
  const std::optional<RowId> zone_id = selected_zone_id();
  if (!zone_id) {
    show_status("Remove Zone: select a zone first");
    return;
  }
  const std::optional<ScanZoneRow> zone = stored_zone(*zone_id);
  if (!zone) {
    refresh_zones();
    return;
  }
  const QString question = QString("Remove the zone \"%1\" at %2, %3 (%4 x %5)? It will no longer be scanned.")
                               .arg(qtext(zone->name))
                               .arg(zone->x)
                               .arg(zone->y)
                               .arg(zone->width)
                               .arg(zone->height);
  if (!MessageBoxes::question(this, "Remove Zone", question)) return;
  db_.delete_scan_zone(*zone_id);
  post(ForgetZoneJob{*zone_id});
  refresh_zones();
  show_status("Scan zone removed");
}

void MainWindow::test_selected_zone() {
  const std::optional<RowId> zone_id = selected_zone_id();
  if (!zone_id) {
    show_status("Test Zone: select a zone first");
    return;
  }
  const std::optional<ScanZoneRow> stored = stored_zone(*zone_id);
  if (!stored) {
    refresh_zones();
    return;
  }
  ScanZone zone;
  zone.name = stored->name;
  zone.game = stored->game_name;
  zone.source_type = stored->source_type;
  zone.x = static_cast<int>(stored->x);
  zone.y = static_cast<int>(stored->y);
  zone.width = static_cast<int>(stored->width);
  zone.height = static_cast<int>(stored->height);

  ZoneTestJob job;
  job.zone_name = zone.name;
  try {
    const ScreenCapture grabber;
    const OwnWindowsBlanked shot = grabber.capture_without_own_windows(zone, own_window_ids());
    if (shot.cover.wholly_covered) {
      MessageBoxes::warning(this, "Test Zone",
                            "The zone is wholly under Varnock's own window. Move the window off the zone and "
                            "test again.");
      return;
    }
    job.picture = shot.picture;
  } catch (const std::exception& e) {
    MessageBoxes::warning(this, "Test Zone", QString::fromUtf8(e.what()));
    return;
  }
  if (const std::optional<GameProfile> profile = current_profile())
    job.ignore_words = profile->default_keywords_to_ignore;
  zone_test_picture_ = QImage(job.picture.pixels.data(), job.picture.width, job.picture.height,
                              static_cast<qsizetype>(job.picture.width) * 3, QImage::Format_RGB888)
                           .copy();
  zone_test_in_flight_ = true;
  update_zone_buttons();
  show_status("Test Zone: reading " + qtext(zone.name));
  post(std::move(job));
}

void MainWindow::show_zone_test(const ZoneTestAnswer& answer) {
  zone_test_in_flight_ = false;
  update_zone_buttons();
  if (!zone_test_dialog_) zone_test_dialog_ = new ZoneTestDialog(this);
  zone_test_dialog_->show_reading(zone_test_picture_, answer);
  zone_test_dialog_->show();
  zone_test_dialog_->raise();
  zone_test_dialog_->activateWindow();
  show_status("Test Zone: done, nothing stored");
}

void MainWindow::draw_zone() {
  const std::optional<GameProfile> profile = current_profile();
  if (!profile) {
    show_status("Draw Zone: no game profile is loaded");
    return;
  }
  if (profile->supported_scan_zones.empty()) {
    MessageBoxes::warning(this, "Scan Zone",
                          "The game profile names no scan zones, so a drawn zone would have no name.");
    return;
  }
  ZoneEditorDialog dialog(*profile, source_combo_->currentText());
  if (dialog.exec() != QDialog::Accepted) return;
  const std::optional<ScanZone> zone = dialog.zone();
  if (!zone) {
    MessageBoxes::warning(this, "Scan Zone", "Draw a box before saving.");
    return;
  }
  guarded("Draw Zone", [&] {
    db_.save_scan_zone(zone->game, zone->name, zone->x, zone->y, zone->width, zone->height, zone->source_type,
                       zone->enabled, zone->scan_interval_seconds);
  });
  refresh_zones();
}

void MainWindow::add_default_region() {
  const std::optional<GameProfile> profile = current_profile();
  if (!profile) {
    show_status("Add Region: no game profile is loaded");
    return;
  }
  if (profile->supported_scan_zones.empty()) {
    MessageBoxes::warning(this, "Scan Zone",
                          "The game profile names no scan zones, so there is no name for a new zone.");
    return;
  }
  guarded("Add Region", [&] {
    db_.save_scan_zone(profile->game_name, profile->supported_scan_zones.front(), 100, 100, 600, 220,
                       source_combo_->currentText().toStdString(), true, interval_spin_->value());
  });
  refresh_zones();
}

}  // namespace varnock
