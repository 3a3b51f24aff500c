// The detection pipeline: scan ticks, uploaded screenshots and typed tags become stored detections.

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <algorithm>
#include <cmath>
#include <exception>
#include <set>

#include "app/main_window.h"
#include "app/message_boxes.h"
#include "app/qt_text.h"
#include "capture/screen_capture.h"
#include "identity/lookup.h"
#include "identity/scoring.h"
#include "recognition/parser.h"
#include "recognition/unicode_text.h"

namespace varnock {

std::vector<std::pair<RowId, ScanZone>> MainWindow::configured_scan_zones_with_ids() const {
  std::vector<std::pair<RowId, ScanZone>> zones;
  for (const ScanZoneRow& row : db.scan_zones(game_combo->currentText().toStdString())) {
    if (!row.enabled) continue;
    ScanZone zone;
    zone.name = row.name;
    zone.game = row.game_name;
    zone.source_type = row.source_type;
    zone.x = static_cast<int>(row.x);
    zone.y = static_cast<int>(row.y);
    zone.width = static_cast<int>(row.width);
    zone.height = static_cast<int>(row.height);
    zone.scan_interval_seconds = row.scan_interval_seconds;
    zones.emplace_back(row.id, std::move(zone));
  }
  return zones;
}

std::vector<ScanZone> MainWindow::configured_scan_zones() const {
  std::vector<ScanZone> zones;
  for (auto& [id, zone] : configured_scan_zones_with_ids()) zones.push_back(std::move(zone));
  return zones;
}

void MainWindow::toggle_scan() {
  if (scan_timer.isActive()) {
    scan_timer.stop();
    scan_button->setText("Start Scan");
    live_badge->setText("READY");
    show_status("Scan stopped");
    return;
  }
  try {
    capture = std::make_unique<ScreenCapture>();
  } catch (const std::exception& e) {
    MessageBoxes::warning(this, "Capture", QString::fromUtf8(e.what()));
    return;
  }
  scan_timer.start(std::max(1, interval_spin->value()) * 1000);
  scan_button->setText("Stop Scan");
  live_badge->setText("LIVE SCANNING");
  show_status("Scanning visible screen zones");
}

std::set<std::string> MainWindow::blocked_names() const {
  std::set<std::string> lowered;
  const ordered_json blocklist = settings.get("privacy.blocklist", ordered_json::array());
  if (!blocklist.is_array()) return lowered;
  for (const auto& entry : blocklist)
    if (entry.is_string()) lowered.insert(unicode::to_lower(entry.get<std::string>()));
  return lowered;
}

void MainWindow::scan_enabled_zones() {
  if (!capture) return;
  guarded("Scan", [&] {
    const std::optional<GameProfile> profile = current_profile();
    const std::vector<std::string> ignore_words =
        profile ? profile->default_keywords_to_ignore : std::vector<std::string>{};
    for (const auto& [zone_id, zone] : configured_scan_zones_with_ids()) {
      QElapsedTimer clock;
      clock.start();
      RgbImage picture;
      try {
        picture = capture->capture_region(zone);
      } catch (const std::exception& e) {
        // One zone off the screen must not stop the zones after it from being scanned.
        performance.drop_scan();
        show_status(QString::fromUtf8(e.what()));
        continue;
      }
      const OCRResult result =
          ocr.ocr_image(ImageView{picture.pixels.data(), picture.width, picture.height, 3, 0});
      performance.record_scan(static_cast<double>(clock.nsecsElapsed()) / 1e6);
      if (result.error) {
        show_status(qtext(*result.error));
        continue;
      }
      raw_ocr->setPlainText(qtext(result.raw_text));
      auto it = stabilizers.find(zone_id);
      if (it == stabilizers.end()) {
        it = stabilizers
                 .emplace(zone_id,
                          MultiFrameNameStabilizer(
                              zone.name, 3, 2, 86, 20.0,
                              options_.wall_clock ? options_.wall_clock : WallClock(system_wall_clock)))
                 .first;
      }
      const std::vector<StableName> stable =
          it->second.add_frame(result.raw_text, result.confidence.value_or(0.0), ignore_words);
      process_stable_names(stable);
    }
  });
}

namespace {
// Round half to even, as stored confidences are whole numbers.
int rounded_percent(double fraction) {
  return static_cast<int>(std::nearbyint(fraction * 100.0));
}

std::string joined_raw_texts(const std::vector<SharedText>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += "\n---\n";
    joined += texts[i].str();
  }
  return joined;
}
}  // namespace

void MainWindow::process_stable_names(const std::vector<StableName>& stable_names) {
  const std::optional<GameProfile> profile = current_profile();
  const std::string game = profile ? profile->game_name : game_combo->currentText().toStdString();
  const std::set<std::string> blocked = blocked_names();
  for (const StableName& name : stable_names) {
    if (blocked.count(unicode::to_lower(name.display_name))) continue;
    const RowId player_id =
        db.save_detection(name.display_name, game, name.source_zone, joined_raw_texts(name.raw_texts),
                          rounded_percent(name.ocr_confidence), current_match_id);
    lookup_and_score(player_id, name.display_name);
  }
  if (!stable_names.empty()) refresh_dashboard();
}

void MainWindow::upload_screenshot() {
  const QString path = MessageBoxes::open_file_name(this, "Open Screenshot", QDir::homePath(),
                                                    "Images (*.png *.jpg *.jpeg *.bmp *.webp)");
  if (path.isEmpty()) return;
  const OCRResult result = ocr.ocr_image(std::filesystem::path(path.toStdString()));
  if (result.error) {
    MessageBoxes::warning(this, "OCR", qtext(*result.error));
    return;
  }
  raw_ocr->setPlainText(qtext(result.raw_text));
  guarded("Upload Screenshot", [&] {
    process_ocr_text(result.raw_text, "uploaded_screenshot",
                     static_cast<int>(std::trunc(result.confidence.value_or(0.0))));
  });
}

void MainWindow::process_ocr_text(const std::string& raw_text, const std::string& source_zone,
                                  int ocr_confidence) {
  const std::optional<GameProfile> profile = current_profile();
  const std::string game = profile ? profile->game_name : game_combo->currentText().toStdString();
  const std::vector<std::string> ignore_words =
      profile ? profile->default_keywords_to_ignore : std::vector<std::string>{};
  const std::set<std::string> blocked = blocked_names();
  for (const ParsedName& name : parse_text(raw_text, ignore_words)) {
    if (blocked.count(unicode::to_lower(name.display_name))) continue;
    const RowId player_id = db.save_detection(name.display_name, game, source_zone, raw_text,
                                              std::min(ocr_confidence, 100), current_match_id);
    lookup_and_score(player_id, name.display_name);
  }
  refresh_dashboard();
}

void MainWindow::manual_search() {
  guarded("Search", [&] {
    const std::string tag = manual_name->text().trimmed().toStdString();
    if (tag.empty()) return;
    const std::string game = game_combo->currentText().toStdString();
    RowId player_id = 0;
    try {
      player_id = db.save_detection(tag, game, "manual_search", "manual_search", 0, current_match_id);
    } catch (const std::invalid_argument&) {
      return;  // the tag cleans to nothing: nothing to store or look up
    }
    const std::string url = manual_url->text().trimmed().toStdString();
    if (!url.empty()) {
      LookupResult result = lookup_engine->manual_profile_result(tag, "manual", url, std::nullopt, game);
      const Score score = score_lookup(tag, {result});
      result.confidence = score.confidence;
      db.save_lookup_result(player_id, result);
      notify_player_match(tag, score.confidence, "manual profile");
    } else {
      lookup_and_score(player_id, tag);
    }
    refresh_dashboard();
  });
}

}  // namespace varnock
