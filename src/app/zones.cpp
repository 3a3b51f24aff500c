// The zone table and the two ways of adding a zone.

#include <QComboBox>
#include <QSpinBox>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <cmath>

#include "app/dialogs/zone_editor_dialog.h"
#include "app/main_window.h"
#include "app/message_boxes.h"
#include "app/qt_text.h"

namespace varnock {

namespace {
// A decimal number with at least one digit after the point: 2.0, 1.5.
QString seconds_text(double seconds) {
  QString text = QString::number(seconds, 'g', 15);
  if (std::isfinite(seconds) && !text.contains('.') && !text.contains('e')) text += ".0";
  return text;
}
}  // namespace

void MainWindow::refresh_zones() {
  guarded("Scan Zones", [&] {
    const std::vector<ScanZoneRow> rows = db_.scan_zones(game_combo_->currentText().toStdString());
    zone_table_->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
      const ScanZoneRow& zone = rows[static_cast<std::size_t>(r)];
      auto* on = new QTableWidgetItem(zone.enabled ? "Yes" : "No");
      on->setFlags(on->flags() & ~Qt::ItemIsEditable);
      zone_table_->setItem(r, 0, on);
      const QString cells[] = {qtext(zone.name),
                               qtext(zone.source_type),
                               QString::number(zone.x),
                               QString::number(zone.y),
                               QString::number(zone.width),
                               QString::number(zone.height),
                               seconds_text(zone.scan_interval_seconds)};
      for (int c = 0; c < 7; ++c) zone_table_->setItem(r, c + 1, new QTableWidgetItem(cells[c]));
    }
  });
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
