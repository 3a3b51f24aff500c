#pragma once

// What happens after pixels are read: the text of a scan, an uploaded picture or a typed tag becomes
// stored detections, each detection is identified (looked up, scored, its results stored) and the
// notification gate decides which hits the user hears of. The answer is plain values for the window
// to show. One thread runs a pipeline; it owns its stabilizers, its lookup engine and the gate.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alerts/notifications.h"
#include "capture/rgb_image.h"
#include "platform/http_client.h"
#include "recognition/multiframe.h"
#include "recognition/ocr_engine.h"
#include "storage/database.h"
#include "storage/settings.h"

namespace varnock {

class LookupEngine;

// What the window knew when it handed the work over; fixed for the whole job.
struct DetectionContext {
  std::string game;                       // the "Game" box: look-ups and manual searches
  std::string stored_game;                // the profile's game name, else the "Game" box: detections
  std::vector<std::string> ignore_words;  // the profile's
  std::optional<RowId> match_id;
};

// The settings a job runs with: a copy taken on the window's thread when the job was handed over,
// so a change made in a dialog applies from the next job and a running one keeps what it started
// with. lookup_generation changes when the look-up settings were edited: the next job then starts
// with a fresh lookup engine (a fresh HTTP session).
struct PipelineSettings {
  SettingsSnapshot values;
  NotificationSettings notifications;
  std::uint64_t lookup_generation = 0;
};

// One zone of a scan tick: its captured picture, or why it could not be captured.
struct ZoneFrame {
  RowId zone_id = 0;
  std::string zone_name;
  RgbImage picture;
  double capture_ms = 0.0;  // what the capture cost, added to the OCR time of the zone
  // A zone off every screen must not stop the zones after it: it only counts a dropped scan.
  std::optional<std::string> capture_error;
};

struct ScanJob {
  DetectionContext context;
  std::vector<ZoneFrame> frames;  // in the zones' order
};

struct UploadJob {
  DetectionContext context;
  std::filesystem::path path;
};

// Text that was read elsewhere: parsed at once, without stabilizing.
struct TextJob {
  DetectionContext context;
  std::string raw_text;
  std::string source_zone;
  int ocr_confidence = 0;  // 0-100
};

struct SearchJob {
  DetectionContext context;
  std::string tag;  // typed, surrounding white space removed, not empty
  std::string profile_url;
};

// A zone was edited or removed: its stabilizer starts over (or goes).
struct ForgetZoneJob {
  RowId zone_id = 0;
};

// A zone read now to show the user what the engine makes of it: nothing is stored, nothing looked
// up, and no stabilizer hears of it.
struct ZoneTestJob {
  std::string zone_name;
  RgbImage picture;
  std::vector<std::string> ignore_words;  // the profile's, as a scan would parse with
};

struct ZoneTestAnswer {
  std::string zone_name;
  GreyImage engine_input;              // the picture the engine reads: its text map
  std::vector<OCRTrace::Band> bands;  // the lines it found there and read, in reading order
  std::string text;        // the recognised lines
  double confidence = 0.0;
  std::optional<std::string> error;  // the reading failed: its one-word name
  std::vector<std::string> tags;     // what the parser finds in the text, in order
  std::string second_reader;         // what the second reader did with the picture, and why
};

enum class JobKind { scan, upload, text, search, forget_zone, zone_test };

struct PipelineAnswer {
  JobKind kind = JobKind::scan;
  std::uint64_t job_id = 0;
  // Status-bar messages in the order they arose; the last one stays on screen.
  std::vector<std::string> statuses;
  // The raw OCR box's new text (the last zone read in a tick).
  std::optional<std::string> raw_text;
  // An upload whose picture could not be read: the text of the "OCR" warning.
  std::optional<std::string> ocr_warning;
  // Names that became stable in this tick, in order (blocked ones included).
  std::vector<StableName> stable_names;
  // Hits that passed the notification gate, in order: the window shows them.
  std::vector<MatchDecision> hits;
  bool refresh_dashboard = false;
  // Per zone read: capture plus OCR, in milliseconds; and how many captures failed.
  std::vector<double> scan_ms;
  int dropped_scans = 0;
  // The program is closing: identification stopped early, and nothing unfinished was stored.
  bool cancelled = false;
  std::optional<ZoneTestAnswer> zone_test;
};

class DetectionPipeline {
 public:
  struct Options {
    WallClock wall_clock;                      // stabilizers and look-ups; empty: the system clock
    std::filesystem::path verified_directory;  // the verified profile directory
    bool allow_network = true;
    std::string ca_file;                              // trusted certificates instead of the system's (tests)
    std::shared_ptr<const std::atomic<bool>> cancel;  // set when the program closes
    std::atomic<int>* ocr_queue = nullptr;            // frames waiting for OCR or being read
    std::atomic<int>* lookup_queue = nullptr;         // names waiting for identification or being identified
  };

  DetectionPipeline(VarnockDB& db, OCREngine& ocr, Options options);
  ~DetectionPipeline();
  DetectionPipeline(const DetectionPipeline&) = delete;
  DetectionPipeline& operator=(const DetectionPipeline&) = delete;

  // Takes the settings for the jobs that follow.
  void apply_settings(const PipelineSettings& settings);

  PipelineAnswer scan(const ScanJob& job);
  PipelineAnswer upload(const UploadJob& job);
  PipelineAnswer text(const TextJob& job);
  PipelineAnswer search(const SearchJob& job);
  void forget_zone(RowId zone_id);
  PipelineAnswer test_zone(const ZoneTestJob& job);

  const std::map<RowId, MultiFrameNameStabilizer>& stabilizers() const { return stabilizers_; }

 private:
  // A name on its way to the history: read, then (unless blocked) stored and identified.
  struct Candidate {
    std::string display_name;
    std::string source_zone;
    std::string raw_text;
    std::int64_t confidence = 0;
  };

  bool cancelled() const { return options_.cancel && options_.cancel->load(); }
  LookupEngine& lookup_engine();
  // Stores each candidate that is not blocked and identifies it, in order.
  void record(const std::vector<Candidate>& candidates, const DetectionContext& context,
              PipelineAnswer& answer);
  void identify(RowId player_id, const std::string& username, const DetectionContext& context,
                PipelineAnswer& answer);
  void parse_and_record(const std::string& raw_text, const std::string& source_zone, int ocr_confidence,
                        const DetectionContext& context, PipelineAnswer& answer);
  MultiFrameNameStabilizer& stabilizer_for(RowId zone_id, const std::string& zone_name);

  VarnockDB& db_;
  OCREngine& ocr_;
  Options options_;
  SettingsSnapshot settings_;
  std::uint64_t lookup_generation_ = 0;
  std::unique_ptr<LookupEngine> lookup_engine_;
  std::shared_ptr<HttpClient> session_;
  NotificationManager gate_;
  // Keyed by the stored zone's id: two zones that share a name must not feed one window.
  std::map<RowId, MultiFrameNameStabilizer> stabilizers_;
};

// The names of a blocklist as compared: every text entry, lower-cased.
std::set<std::string> blocked_names(const SettingsReader& settings);

}  // namespace varnock
