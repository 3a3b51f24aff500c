// Scan ticks, uploaded screenshots and typed tags: the window captures and collects what a job
// needs, hands it to the detection thread, and shows the answer when it comes back.

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QStringList>
#include <algorithm>
#include <stdexcept>
#include <exception>

#include "app/main_window.h"
#include "app/message_boxes.h"
#include "app/qt_text.h"
#include "capture/screen_capture.h"
#include "storage/utf8_path.h"

namespace varnock {

// Reads the database anew on each call, for the game selected at that moment, so a zone edited or
// switched off during a scan counts from the next tick. Disabled rows are dropped here, so callers
// need no check of their own.
std::vector<std::pair<RowId, ScanZone>> MainWindow::configured_scan_zones_with_ids() const {
  std::vector<std::pair<RowId, ScanZone>> zones;
  for (const ScanZoneRow& row : db_.scan_zones(game_combo_->currentText().toStdString())) {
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

// A window source supplied in the options takes precedence over asking the platform for the
// visible windows.
std::vector<std::uint32_t> MainWindow::own_window_ids() const {
  return options_.own_windows ? options_.own_windows() : own_visible_window_ids();
}

std::vector<ScanZone> MainWindow::configured_scan_zones() const {
  std::vector<ScanZone> zones;
  for (auto& [id, zone] : configured_scan_zones_with_ids()) zones.push_back(std::move(zone));
  return zones;
}

// The worker gets the path, VFS and clock of the window's database rather than the db_ object
// itself.
void MainWindow::start_worker() {
  DetectionWorker::Setup setup;
  setup.database = db_.path();
  setup.vfs = db_.vfs();
  setup.database_clock = db_.clock();
  setup.pipeline.wall_clock = options_.wall_clock;
  setup.pipeline.verified_directory = profile_dir_ / "verified_profiles.json";
  setup.pipeline.ca_file = options_.ca_file;
  // Answers come back through the window's event queue; one arriving after the window is gone
  // finds nobody and is dropped.
  QPointer<MainWindow> self(this);
  worker_ = std::make_unique<DetectionWorker>(std::move(setup), [self](PipelineAnswer answer) {
    // The application object is the receiver because the window may already be gone. The queued
    // call runs on the application's thread, so testing self and using it cannot interleave with
    // the window's destruction there.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, answer = std::move(answer)]() mutable {
          if (self) self->on_answer(std::move(answer));
        },
        Qt::QueuedConnection);
  });
}

// Filled when a job is made, so a job still waiting keeps its game and match even if the user
// selects another game meanwhile. Without a loaded profile, stored_game falls back to the selected
// name.
DetectionContext MainWindow::detection_context() const {
  DetectionContext context;
  context.game = game_combo_->currentText().toStdString();
  const std::optional<GameProfile> profile = current_profile();
  context.stored_game = profile ? profile->game_name : context.game;
  if (profile) context.ignore_words = profile->default_keywords_to_ignore;
  context.match_id = current_match_id_;
  return context;
}

// Each post builds a new object and hands it over as const, so a later change in the window
// replaces nothing in a job already posted.
std::shared_ptr<const PipelineSettings> MainWindow::pipeline_settings() const {
  auto snapshot = std::make_shared<PipelineSettings>();
  snapshot->values = settings_.snapshot();
  snapshot->notifications = notification_settings_;
  snapshot->lookup_generation = lookup_generation_;
  return snapshot;
}

// Counts the job before handing it over; on_answer counts it down again.
void MainWindow::post(DetectionWorker::Job job) {
  ++jobs_in_flight_;
  worker_->post(pipeline_settings(), std::move(job));
}

void MainWindow::toggle_scan() {
  if (scan_timer_.isActive()) {
    // Frames already handed over are still read and stored; none is captured after this.
    scan_timer_.stop();
    scan_button_->setText("Start Scan");
    set_live(false);
    show_status("Scan stopped");
    return;
  }
  try {
    // If the constructor throws, capture_ keeps its old value and neither the timer nor the button
    // has changed, so scanning simply stays off.
    capture_ = std::make_unique<ScreenCapture>();
  } catch (const std::exception& e) {
    MessageBoxes::warning(this, "Capture", QString::fromUtf8(e.what()));
    return;
  }
  // Tells a restarted scan from the one before it: a tick posted in session 3 and answered after a
  // stop and a restart finds session 4, and on_answer treats it as stale although the timer is
  // active.
  ++scan_session_;
  // Seconds become milliseconds, so 2 gives 2000. The lower bound matters: a QTimer with interval
  // 0 fires whenever the event loop is idle. The first tick comes one whole interval after the
  // start.
  scan_timer_.start(std::max(1, interval_spin_->value()) * 1000);
  scan_button_->setText("Stop Scan");
  set_live(true);
  show_status("Scanning visible screen zones");
}

// One tick captures the zones here, in the window's own call, and posts them together as one job;
// only the reading of the frames is left to the worker.
void MainWindow::scan_enabled_zones() {
  if (!capture_ || closing_) return;
  // Ticks never overlap: while one is read, the next is skipped rather than queued.
  if (scan_in_flight_) return;
  guarded("Scan", [&] {
    ScanJob job;
    job.context = detection_context();
    const std::vector<std::pair<RowId, ScanZone>> zones = configured_scan_zones_with_ids();
    // The program's own windows are kept out of every zone: one read of the stacking order per tick.
    QElapsedTimer cover_clock;
    cover_clock.start();
    // Runs parallel to zones: covers[i] belongs to zones[i], so plain below must keep the same
    // order and leave no zone out.
    std::vector<OwnWindowCover> covers(zones.size());
    std::optional<std::string> cover_error;
    if (const std::vector<std::uint32_t> own = own_window_ids(); !own.empty() && !zones.empty()) {
      std::vector<ScanZone> plain;
      for (const auto& [zone_id, zone] : zones) plain.push_back(zone);
      try {
        covers = capture_->own_window_covers(plain, own);
      } catch (const std::exception& e) {
        // Without the stacking order a zone might show the program's own labels: not read this tick.
        cover_error = e.what();
      }
    }
    // The single stacking-order read is shared out evenly: 6 ms over 3 zones adds 2 ms to each
    // zone's capture time. The lower bound of 1 avoids dividing by zero when no zone is enabled.
    const double cover_ms = static_cast<double>(cover_clock.nsecsElapsed()) / 1e6 / static_cast<double>(std::max<std::size_t>(1, zones.size()));
    QStringList covered;
    for (std::size_t i = 0; i < zones.size(); ++i) {
      const auto& [zone_id, zone] = zones[i];
      if (covers[i].wholly_covered) {
        covered << qtext(zone.name);
        continue;
      }
      QElapsedTimer clock;
      clock.start();
      ZoneFrame frame;
      frame.zone_id = zone_id;
      frame.zone_name = zone.name;
      try {
        // Rethrown inside the try so that it takes the same path as a failed capture: the frame
        // still goes to the worker, with the message and no picture.
        if (cover_error) throw std::runtime_error(*cover_error);
        frame.picture = capture_->capture_without_own_windows(zone, covers[i]).picture;
        frame.capture_ms = cover_ms + static_cast<double>(clock.nsecsElapsed()) / 1e6;
      } catch (const std::exception& e) {
        // One zone off the screen must not stop the zones after it from being scanned.
        frame.capture_error = e.what();
      }
      job.frames.push_back(std::move(frame));
    }
    // Reported before the return below, so a tick with every zone covered still tells the user why
    // nothing is read.
    if (!covered.isEmpty())
      show_status("Scan zone " + covered.join(", ") + " is under Varnock's own window: skipped until the window moves");
    if (job.frames.empty()) return;
    // Set only once a job is certain to be posted. Set earlier, a return or an exception would
    // leave it on with no answer to clear it, and every later tick would be skipped.
    scan_in_flight_ = true;
    scan_job_session_ = scan_session_;
    post(std::move(job));
  });
}

void MainWindow::upload_screenshot() {
  const QString path = MessageBoxes::open_file_name(this, "Open Screenshot", QDir::homePath(),
                                                    "Images (*.png *.jpg *.jpeg *.bmp *.webp)");
  if (path.isEmpty()) return;
  UploadJob job;
  job.context = detection_context();
  job.path = path_from_utf8(path.toStdString());
  // Stays disabled until the upload's answer arrives, so the button cannot start a second one
  // meanwhile. A cancelled dialog has already returned above and leaves it enabled.
  upload_button_->setEnabled(false);
  post(std::move(job));
}

// Takes text that has already been read, so the job carries no picture. No button is locked, and
// several such jobs may wait at once.
void MainWindow::process_ocr_text(const std::string& raw_text, const std::string& source_zone,
                                  int ocr_confidence) {
  TextJob job;
  job.context = detection_context();
  job.raw_text = raw_text;
  job.source_zone = source_zone;
  job.ocr_confidence = ocr_confidence;
  post(std::move(job));
}

void MainWindow::manual_search() {
  const std::string tag = manual_name_->text().trimmed().toStdString();
  // A tag of nothing but spaces is empty after trimming and starts no search.
  if (tag.empty()) return;
  SearchJob job;
  job.context = detection_context();
  job.tag = tag;
  job.profile_url = manual_url_->text().trimmed().toStdString();
  search_button_->setEnabled(false);
  post(std::move(job));
}

void MainWindow::on_answer(PipelineAnswer answer) {
  if (closing_) return;
  jobs_in_flight_ = std::max(0, jobs_in_flight_ - 1);
  const bool scan = answer.kind == JobKind::scan;
  // Cleared for a stale scan too; otherwise a session started while the old tick was being read
  // would never capture.
  if (scan) scan_in_flight_ = false;
  // After "Stop Scan" its message stays; the tick's findings are still shown.
  const bool stale_scan = scan && (!scan_timer_.isActive() || scan_job_session_ != scan_session_);

  for (double ms : answer.scan_ms) performance_.record_scan(ms);
  for (int i = 0; i < answer.dropped_scans; ++i) performance_.drop_scan();
  // An upload with an OCR warning ends here, without showing text or hits. The button is enabled
  // first because the return skips the line at the end that does so.
  if (answer.kind == JobKind::upload && answer.ocr_warning) {
    upload_button_->setEnabled(true);
    MessageBoxes::warning(this, "OCR", qtext(*answer.ocr_warning));
    return;
  }
  if (answer.raw_text) raw_ocr_->setPlainText(qtext(*answer.raw_text));
  for (const MatchDecision& hit : answer.hits) present_hit(hit);
  if (answer.refresh_dashboard) refresh_dashboard();
  if (!stale_scan)
    for (const std::string& status : answer.statuses) show_status(qtext(status));
  if (answer.kind == JobKind::zone_test) {
    if (answer.zone_test) {
      show_zone_test(*answer.zone_test);
    } else {
      // Without a result show_zone_test is not called, so the flag it would clear is cleared here;
      // otherwise the test button would stay disabled.
      zone_test_in_flight_ = false;
      update_zone_buttons();
    }
  }
  if (answer.kind == JobKind::upload) upload_button_->setEnabled(true);
  if (answer.kind == JobKind::search) search_button_->setEnabled(true);
}

}  // namespace varnock
